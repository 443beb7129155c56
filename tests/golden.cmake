# Whole-program tests: the real binary on small files, compared byte for byte.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

file(GLOB case_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/cases/*.case)
foreach(case_file ${case_files})
  get_filename_component(stem ${case_file} NAME_WE)
  add_test(NAME golden.${stem}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/golden.py
            --binary $<TARGET_FILE:engram> --shim $<TARGET_FILE:time_shim> ${EMULATOR} ${case_file})
endforeach()

# Random small runs compared with the exact reference model in tools/.
add_test(NAME differential
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/differential.py
          --binary $<TARGET_FILE:engram> --shim $<TARGET_FILE:time_shim> --runs 120 ${EMULATOR})

# Mutated and random input files: a clean end or one fatal message, never a
# crash. The ThreadSanitizer build, ten times slower a run, tries fewer: the
# crashes are the other builds' to find, the races need no more.
if(ENGRAM_THREAD_SANITIZE)
  set(ROBUSTNESS_RUNS 300)
else()
  set(ROBUSTNESS_RUNS 1500)
endif()
add_test(NAME robustness
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/robustness.py
          --binary $<TARGET_FILE:engram> --shim $<TARGET_FILE:time_shim> --runs ${ROBUSTNESS_RUNS}
          ${EMULATOR})

# Faults around a run: failed and interrupted saves, symbolic links, lost
# standard output, endless input after SUB.
add_test(NAME reliability
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/reliability.py
          --binary $<TARGET_FILE:engram> --shim $<TARGET_FILE:time_shim>
          --file-shim $<TARGET_FILE:file_shim> ${EMULATOR})

# The console width as the program reads it from a real pseudo-terminal.
add_test(NAME terminal
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/terminal_test.py
          --binary $<TARGET_FILE:engram> ${EMULATOR})

# The reference model's own checks against worked examples.
add_test(NAME reference_model
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/../tools/reference_test.py)

# Random whole runs of the fast build and of the build with the defining loops
# alone: the same stdout, stderr, status and weight file, byte for byte.
add_test(NAME kernel_builds
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/kernel_builds.py
          --binary $<TARGET_FILE:engram> --reference $<TARGET_FILE:engram_reference>
          --shim $<TARGET_FILE:time_shim> --runs 150 ${EMULATOR})

# The random runs take seconds each: "make check" leaves them out.
set_tests_properties(differential robustness kernel_builds PROPERTIES LABELS slow)

# A cross build's programs against those of a native build (its build
# directory, ENGRAM_NATIVE_BUILD), the emulated ones under qemu-user, or a
# build forced to the software extended type against one on the x87's: the
# same bytes on the golden cases' inputs and on random whole runs.
set(ENGRAM_NATIVE_BUILD "" CACHE PATH "A native build whose programs the cross-built ones are compared with")
if((CMAKE_CROSSCOMPILING_EMULATOR OR ENGRAM_SOFT_EXTENDED) AND ENGRAM_NATIVE_BUILD)
  add_test(NAME machines
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/machines.py
            --binary $<TARGET_FILE:engram> --reference $<TARGET_FILE:engram_reference>
            --shim $<TARGET_FILE:time_shim> ${EMULATOR}
            --native ${ENGRAM_NATIVE_BUILD}/engram --native-reference ${ENGRAM_NATIVE_BUILD}/engram_reference
            --native-shim ${ENGRAM_NATIVE_BUILD}/libtime_shim.so --runs 200)
  set_tests_properties(machines PROPERTIES LABELS slow)
endif()

# The program keeps no mutable state but its name and the reserve block, its
# headers include each other in no loop, and every file of the build is
# compiled without contraction into fused multiply-add.
add_test(NAME structure
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/structure.py
          --source ${PROJECT_SOURCE_DIR}/src --public ${PROJECT_SOURCE_DIR}/include/engram
          --objects "$<TARGET_OBJECTS:engram_core>" --compile-commands ${PROJECT_BINARY_DIR}/compile_commands.json)

# The manual page renders without a warning (skipped where groff is missing).
add_test(NAME man_page
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/man_page_test.py
          --man ${PROJECT_SOURCE_DIR}/docs/engram.1)
set_tests_properties(man_page PROPERTIES SKIP_RETURN_CODE 77)

# The tools beside the program, with Debian's python3 and its packages;
# skipped where those are missing (tools/install-deps.sh installs them).
find_program(DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(DEBIAN_PYTHON3)
  add_test(NAME tools
    COMMAND ${DEBIAN_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/tools_test.py --engram $<TARGET_FILE:engram> ${EMULATOR})
  set_tests_properties(tools PROPERTIES SKIP_RETURN_CODE 77)
  # The README's and the installed manual page's commands, run as written.
  add_test(NAME readme
    COMMAND ${DEBIAN_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/readme_test.py
            --source ${PROJECT_SOURCE_DIR} --binary $<TARGET_FILE:engram> --build ${PROJECT_BINARY_DIR}
            ${EMULATOR})
  # It builds nothing but takes seconds: "make check" leaves it out.
  set_tests_properties(readme PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT "CMAKE=${CMAKE_COMMAND}"
                       LABELS slow)
endif()

# The library installed and built against, with find_package(engram) and with
# pkg-config: a small program of someone else's gives the program's weights.
list(JOIN SANITIZERS " " consumer_flags)
add_test(NAME install_consumer
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/install_test.py
          --build ${PROJECT_BINARY_DIR} --binary $<TARGET_FILE:engram> --cmake ${CMAKE_COMMAND}
          --cxx ${CMAKE_CXX_COMPILER} "--flags=${consumer_flags}" ${EMULATOR})
set_tests_properties(install_consumer PROPERTIES LABELS slow)

# Every seed of the fuzz corpus through the fuzz target: a clean end each.
add_test(NAME fuzz_corpus
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus.py
          --target $<TARGET_FILE:engram_fuzz> --fuzz ${PROJECT_SOURCE_DIR}/fuzz ${EMULATOR})
