// The Python module's bindings over include/engram/engram.h: arrays in and
// out, the GIL released while the library works, Ctrl-C polled between
// blocks of work, the library's failures raised as engram's error classes.
// No arithmetic of its own; engram/__init__.py gives the public names.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engram/engram.h"

namespace py = pybind11;

namespace {

using Cells = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;
using States = py::array_t<int16_t, py::array::c_style | py::array::forcecast>;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Units = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Threads, and a poll that takes the GIL every 20 ms at most to let Python
// handle a signal: an exception it sets (KeyboardInterrupt) stops the work.
engram::Work work_of(int threads) {
    engram::Work work;
    work.threads = threads;
    // The time of the last check lives in the lambda itself, hence mutable. Calls 5 and 19 ms
    // after it return at the clock test; one at 20 ms goes on and becomes the new mark. The quick
    // return comes before the GIL is taken, so a library that polls often does not fight other
    // Python threads for it.
    work.poll = [last = std::chrono::steady_clock::now()]() mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(20))
            return;
        last = now;
        // Callers release the GIL around the library's work, and PyErr_CheckSignals must not run
        // without it.
        py::gil_scoped_acquire gil;
        // A nonzero result means a signal handler left a Python exception set. error_already_set
        // takes it over and carries it as a C++ exception through the library's frames back to the
        // binding, where pybind11 raises it again.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    };
    return work;
}

// The error classes live in engram/__init__.py.
py::object error_class(const char* name) {
    // Looked up at each call and not when this module initialises, so _engram can be imported
    // before the engram package has finished loading.
    return py::module_::import("engram").attr(name);
}

// Takes over the new reference a C API decoder returns, so the caller must not release it. Null
// means that the decoder has set a Python error, which goes on as an exception.
py::str steal_text(PyObject* text) {
    if (!text)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// A message or a file name as Python decodes file names (os.fsdecode): bytes
// that do not decode are kept, as surrogates.
py::str name_text(const std::string& bytes) {
    return steal_text(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<py::ssize_t>(bytes.size())));
}

// A label or the storing report's text, UTF-8 with any other byte kept as a
// surrogate, so that encoding it back gives the file's bytes.
py::str label_text(const char* bytes, size_t size) {
    // A lone byte 0xE9 becomes U+DCE9 and encodes back to 0xE9. This also holds when a report
    // piece ends inside a character: C3 and A9 decoded apart give two surrogates, which joined and
    // encoded give C3 A9 again.
    return steal_text(PyUnicode_DecodeUTF8(bytes, static_cast<py::ssize_t>(size), "surrogateescape"));
}

// Turns a library error into a pending Python exception and returns without throwing, as an
// exception translator has to. It builds Python objects, so the GIL must be held.
void raise_as_python(const engram::Error& error) {
    py::object instance;
    const py::str message = name_text(error.what());
    // The two subclasses are siblings, so the order of these tests is free; a plain Error falls
    // through to the last branch.
    if (const auto* file = dynamic_cast<const engram::FileError*>(&error)) {
        instance = error_class("FileError")(message, name_text(file->file), file->line);
    } else if (const auto* settle = dynamic_cast<const engram::DoesNotSettle*>(&error)) {
        // No network is at hand here to give a shape, so the state stays a flat int16 array with
        // all units. The recall bindings catch DoesNotSettle themselves and go through
        // raise_unsettled, which gives a height x width picture.
        States state(static_cast<py::ssize_t>(settle->state.size()));
        std::memcpy(state.mutable_data(), settle->state.data(), settle->state.size() * sizeof(int16_t));
        instance = error_class("DoesNotSettle")(message, state, settle->changes);
    } else {
        instance = error_class("Error")(message);
    }
    // The instance is already built with its arguments, so it is set under its own type; Python's
    // except clauses then match it by class.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
}

// Copies, so the array stays valid after the vector is gone.
States states_of(const std::vector<int16_t>& units) {
    States out(static_cast<py::ssize_t>(units.size()));
    std::memcpy(out.mutable_data(), units.data(), units.size() * sizeof(int16_t));
    return out;
}

py::array_t<int32_t> units_array(const std::vector<int32_t>& units) {
    py::array_t<int32_t> out(static_cast<py::ssize_t>(units.size()));
    std::memcpy(out.mutable_data(), units.data(), units.size() * sizeof(int32_t));
    return out;
}

// States is C-contiguous by its flags, so data() to data() + size() covers the elements in
// row-major order whatever the array's shape. The copy lets a recall work in place without
// touching the caller's array.
std::vector<int16_t> units_of(const States& state) {
    return std::vector<int16_t>(state.data(), state.data() + state.size());
}

// The binding's own guard: the arrays it hands on are as long as the call reads.
void check_size(py::ssize_t size, long long expected, const char* what) {
    // Compares the total number of elements and not the shape: a flat array of 64 passes for an 8
    // x 8 picture.
    if (size != expected)
        throw py::value_error(std::string(what) + " must have " + std::to_string(expected) +
                              " elements, not " + std::to_string(size));
}

// The storing report as a stream whose text goes to a Python callable,
// piece by piece as the library flushes it; a failure of the callable is
// raised once storing is done.
struct Report {
    // With None no stream is opened and file stays null, which is what the library is then given
    // as its report stream.
    explicit Report(py::object callable) : callback(std::move(callable)) {
        if (!callback.is_none()) {
            cookie_io_functions_t functions{};
            functions.write = &Report::write;
            // The stream keeps this object's address as its cookie, so the Report must stay where
            // it is while the stream is open. That is why copying is deleted below, which also
            // leaves it without a move.
            file = fopencookie(this, "w", functions);
            if (!file)
                throw std::bad_alloc();
        }
    }
    Report(const Report&) = delete;
    // Closes the stream when an exception from the library skips finish(). fclose may still flush
    // text through write(), so the members must be alive here; a failure kept by then is dropped
    // in favour of the exception under way.
    ~Report() {
        if (file)
            fclose(file);
    }
    // Called by the C library's stream code, often from inside work that runs with the GIL
    // released, so it takes the GIL itself.
    static ssize_t write(void* cookie, const char* bytes, size_t size) {
        auto* report = static_cast<Report*>(cookie);
        py::gil_scoped_acquire gil;
        // After the first failure the callable is not called again and later text is dropped, so
        // the error raised in the end is the first one.
        if (!report->failure) {
            try {
                report->callback(label_text(bytes, size));
            } catch (py::error_already_set& error) {
                // A C++ exception must not unwind through the C stream functions that called
                // write(), so it is stored here for finish() to throw.
                report->failure = std::make_unique<py::error_already_set>(std::move(error));
            }
        }
        // Reports the whole piece as written even after a failure; a smaller number would put the
        // stream into its error state in the middle of storing.
        return static_cast<ssize_t>(size);
    }
    // Writes out what is left and raises what the callable raised.
    void finish() {
        // Call it with the GIL held, after the library has returned.
        if (file) {
            fflush(file);
            fclose(file);
            // Keeps the destructor from closing the stream a second time.
            file = nullptr;
        }
        // Tested after the flush, because the last buffered text reaches the callable only then
        // and may be what makes it fail.
        if (failure)
            throw *failure;
    }
    py::object callback;
    // Null when there is no report, and again after finish().
    FILE* file = nullptr;
    // The first exception of the callable, or null. It is held by pointer because
    // error_already_set can only be built while a Python error is at hand.
    std::unique_ptr<py::error_already_set> failure;
};

// None gives nullopt, which the callers pass to the library as a null pointer. Otherwise the
// number of labels must match: 2 labels for 3 patterns raise ValueError.
std::optional<std::vector<std::string>> labels_of(const py::object& labels, int count) {
    if (labels.is_none())
        return std::nullopt;
    auto list = labels.cast<std::vector<std::string>>();
    if (list.size() != static_cast<size_t>(count))
        throw py::value_error("there must be a label for each of the " + std::to_string(count) +
                              " pictures, not " + std::to_string(list.size()));
    return list;
}

engram::Network store(const Cells& cells, int count, int width, int height, bool correlation, bool bias,
                      int threads, py::object report, py::object labels) {
    // The cast comes first so that the product is formed in long long: 3 patterns of 30000 x 30000
    // make 2,700,000,000 cells, more than an int holds.
    check_size(cells.size(), static_cast<long long>(count) * width * height, "the patterns");
    const engram::Work work = work_of(threads);
    const auto names = labels_of(labels, count);
    Report sink(std::move(report));
    engram::Network net;
    {
        // Python objects are converted and checked before this point. Inside the block only plain
        // C++ data and the array's raw buffer are used, and the cells argument keeps that buffer
        // alive. The poll and the report take the GIL back for themselves.
        py::gil_scoped_release free;
        net = engram::store(cells.data(), count, width, height,
                            correlation ? engram::Rule::correlation : engram::Rule::projection, bias, work,
                            sink.file, names ? &*names : nullptr);
    }
    // Outside the block, because it may raise a Python exception and needs the GIL. If the
    // callable failed, the finished network is discarded with the throw.
    sink.finish();
    return net;
}

// A DoesNotSettle of the library as the module's, with the changes up to it
// for a replay.
[[noreturn]] void raise_unsettled(const engram::Network& net, const engram::DoesNotSettle& unsettled,
                                  const std::vector<int32_t>& changed, py::dict steps = {}) {
    // Only width x height units go into the picture. A bias unit, which comes on top of them, is
    // left out by the loop's bound, and the values +1 and -1 fit int8.
    Cells picture({static_cast<py::ssize_t>(net.height), static_cast<py::ssize_t>(net.width)});
    for (py::ssize_t i = 0; i < picture.size(); i++)
        picture.mutable_data()[i] = static_cast<int8_t>(unsettled.state[static_cast<size_t>(i)]);
    py::object error = error_class("DoesNotSettle")(name_text(unsettled.what()), picture, unsettled.changes);
    error.attr("changed") = units_array(changed);
    // Extra attributes by name, such as _step_changes and _states from recall_by_rule; a plain
    // recall passes none.
    for (auto [name, value] : steps)
        py::setattr(error, name, value);
    // Setting the error and then throwing error_already_set hands Python this very instance with
    // its added attributes. Throwing the library's exception again would go through
    // raise_as_python and lose them.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// Works on a copy of the start and returns the final state, the units changed in order, and the
// number of changes. random is the caller's own object, so draws made here carry over to its next
// use.
py::tuple recall(const engram::Network& net, const States& start, engram::Random& random, int threads) {
    check_size(start.size(), net.units, "the state");
    std::vector<int16_t> state = units_of(start);
    std::vector<int32_t> changed;
    const engram::Work work = work_of(threads);
    long changes;
    try {
        // Declared inside the try block so that unwinding takes the GIL back before the catch
        // clause builds Python objects.
        py::gil_scoped_release free;
        // The observer runs without the GIL, so it touches nothing but a C++ vector. That vector
        // is declared outside the try block and still holds the changes when the recall does not
        // settle.
        changes = engram::recall(net, state, random, work,
                                 [&changed](int unit, const int16_t*) { changed.push_back(unit); });
    } catch (const engram::DoesNotSettle& unsettled) {
        raise_unsettled(net, unsettled, changed);
    }
    return py::make_tuple(states_of(state), units_array(changed), changes);
}

// The shape's product must equal values.size(), since the copy's length comes from the vector and
// not from the array.
template <typename T>
py::array_t<T> array_of(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
    py::array_t<T> out(shape);
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!values.empty())
        std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

// A synchronous or stochastic recall (temperature and sweeps for the
// latter): (state, changed, step_changes, steps, cycle, energies,
// overlaps, states), where states holds the start and every step's state
// when keep_states is set, else None. A DoesNotSettle carries the steps up
// to it as _step_changes and _states, for recall_steps.
py::tuple recall_by_rule(const engram::Network& net, const States& start, bool stochastic, double temperature,
                         long sweeps, engram::Random& random, int threads,
                         const std::optional<Cells>& pictures, int count, bool keep_states) {
    check_size(start.size(), net.units, "the state");
    // Without pictures the count is forced to 0, so the overlaps come back with zero columns
    // whatever the caller passed.
    if (pictures)
        check_size(pictures->size(), static_cast<long long>(count) * net.width * net.height, "the pictures");
    else
        count = 0;
    std::vector<int16_t> state = units_of(start);
    std::vector<int32_t> changed;
    std::vector<long> step_changes;
    std::vector<int16_t> states;
    // The start is row 0 and the observer appends one row per step, so states has one row more
    // than there are steps.
    if (keep_states)
        states = state;
    const engram::Work work = work_of(threads);
    // Steps are laid end to end in changed, with their lengths in step_changes: a step changing
    // units 4 and 7 and then one changing unit 2 give changed 4, 7, 2 and step_changes 2, 1. The
    // state behind now is copied at once, not kept by pointer.
    const engram::StepObserver observe = [&](const std::vector<int32_t>& units, const int16_t* now) {
        changed.insert(changed.end(), units.begin(), units.end());
        step_changes.push_back(static_cast<long>(units.size()));
        if (keep_states)
            states.insert(states.end(), now, now + net.units);
    };
    // Taken while the GIL is held; pictures belongs to the caller's frame and outlives the recall,
    // so the pointer stays valid.
    const int8_t* cells = pictures ? pictures->data() : nullptr;
    engram::Trajectory trajectory;
    try {
        py::gil_scoped_release free;
        trajectory = stochastic ? engram::recall_stochastic(net, state, temperature, sweeps, random, work,
                                                            cells, count, observe)
                                : engram::recall_synchronous(net, state, work, cells, count, observe);
    } catch (const engram::DoesNotSettle& unsettled) {
        // The exception leaves trajectory unassigned, so the steps so far come from what the
        // observer gathered. After 5 observed steps, _step_changes has 5 entries and _states has 6
        // rows.
        py::dict steps;
        const auto made = static_cast<py::ssize_t>(step_changes.size());
        steps["_step_changes"] = array_of(step_changes, {made});
        if (keep_states)
            steps["_states"] = array_of(states, {made + 1, static_cast<py::ssize_t>(net.units)});
        raise_unsettled(net, unsettled, changed, steps);
    }
    // Energies and overlaps have a row for the start as well as for each step: 3 steps give 4
    // rows.
    const auto rows = static_cast<py::ssize_t>(trajectory.steps + 1);
    py::object kept = py::none();
    if (keep_states)
        kept = array_of(states, {rows, static_cast<py::ssize_t>(net.units)});
    // On success the changes come from the trajectory; the observer's own lists serve the failure
    // above. Only the kept states are taken from the observer in both cases.
    return py::make_tuple(states_of(state), units_array(trajectory.changed),
                          array_of(trajectory.step_changes, {static_cast<py::ssize_t>(trajectory.steps)}),
                          trajectory.steps, trajectory.cycle, array_of(trajectory.energies, {rows}),
                          array_of(trajectory.overlaps, {rows, static_cast<py::ssize_t>(count)}), kept);
}

Floats floats_of(const std::vector<float>& values) {
    Floats out(static_cast<py::ssize_t>(values.size()));
    std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(float));
    return out;
}

// The cast converts other numeric types to float32 and the copy flattens row by row, so the units
// x units weights that parts_dict gives out return to the order they came from.
std::vector<float> vector_of(const py::handle& values) {
    const auto floats = values.cast<Floats>();
    return std::vector<float>(floats.data(), floats.data() + floats.size());
}

// A network's parts as a dict of plain values, the floats as float32 arrays.
py::dict parts_dict(const engram::Network& net) {
    engram::NetworkParts parts;
    {
        // Only the gathering of the parts runs without the GIL; the dict below is built after it
        // has been taken back.
        py::gil_scoped_release free;
        parts = engram::parts_of(net);
    }
    const auto units = static_cast<py::ssize_t>(net.units);
    py::dict out;
    out["width"] = parts.width;
    out["height"] = parts.height;
    out["bias"] = parts.bias;
    // floats_of gives a flat array, and reshape raises unless it has exactly units * units
    // elements.
    out["weights"] = floats_of(parts.weights).reshape({units, units});
    out["recorded"] = parts.recorded;
    out["rule"] = parts.rule == engram::Rule::correlation ? "correlation" : "projection";
    out["patterns"] = parts.patterns;
    out["residuals"] = floats_of(parts.residuals);
    out["norms"] = floats_of(parts.norms);
    out["diagonal"] = floats_of(parts.diagonal);
    return out;
}

// The inverse of parts_dict, reading the same keys; a missing key raises KeyError. A field added
// to one must be added to the other, or the round trip loses it.
engram::Network network_of_parts(const py::dict& in) {
    engram::NetworkParts parts;
    parts.width = in["width"].cast<int>();
    parts.height = in["height"].cast<int>();
    parts.bias = in["bias"].cast<bool>();
    parts.weights = vector_of(in["weights"]);
    parts.recorded = in["recorded"].cast<bool>();
    const auto rule = in["rule"].cast<std::string>();
    // Checked by hand because the choice below would take any other word for projection.
    if (rule != "projection" && rule != "correlation")
        throw py::value_error("the rule must be \"projection\" or \"correlation\", not \"" + rule + "\"");
    parts.rule = rule == "correlation" ? engram::Rule::correlation : engram::Rule::projection;
    parts.patterns = in["patterns"].cast<int>();
    parts.residuals = vector_of(in["residuals"]);
    parts.norms = vector_of(in["norms"]);
    parts.diagonal = vector_of(in["diagonal"]);
    return engram::from_parts(parts);
}

}  // namespace

PYBIND11_MODULE(_engram, m) {
    m.doc() = "engram's engine: the bindings under the engram package";
    // An exception that neither clause matches leaves the translator, and pybind11 then offers it
    // to the ones registered before, which handle value_error and the other standard types.
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const engram::Error& error) {
            raise_as_python(error);
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError, "Out of memory!");  // the program's words
        }
    });

    m.def("version", &engram::version, "The project's version.");

    m.def(
        "read_patterns",
        [](const std::string& path) {
            engram::Patterns patterns;
            {
                py::gil_scoped_release free;
                patterns = engram::read_patterns(path);
            }
            // The number of patterns is taken from the labels, so there has to be one label per
            // pattern, and cells must hold count x height x width bytes for the copy below to fit.
            const auto count = static_cast<py::ssize_t>(patterns.labels.size());
            Cells cells(
                {count, static_cast<py::ssize_t>(patterns.height), static_cast<py::ssize_t>(patterns.width)});
            std::memcpy(cells.mutable_data(), patterns.cells.data(), patterns.cells.size());
            py::list labels;
            for (const std::string& label : patterns.labels)
                labels.append(label_text(label.data(), label.size()));
            return py::make_tuple(patterns.width, patterns.height, labels, cells);
        },
        py::arg("path"), "(width, height, labels, cells) of a pattern file, read as -p reads it.");

    m.def(
        "read_seed",
        [](const std::string& path, int width, int height) {
            std::vector<int8_t> cells;
            {
                py::gil_scoped_release free;
                cells = engram::read_seed(path, width, height);
            }
            // The array is made after the block, with the GIL held again; read_seed's cells must
            // number width x height, as the copy goes by their count.
            Cells out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
            std::memcpy(out.mutable_data(), cells.data(), cells.size());
            return out;
        },
        py::arg("path"), py::arg("width"), py::arg("height"),
        "The cells of a seed file for a picture of width x height, read as -s reads it.");

    py::class_<engram::Random>(m, "Random", "The program's random source.")
        .def(py::init([](long seed) {
                 // The seed arrives as a long so that a value out of range can be refused;
                 // converted straight to 16 bits, 65536 would turn into 0 and -1 into 65535.
                 if (seed < 0 || seed > 0xFFFF)
                     throw py::value_error("the seed must be 0..65535 (the clock's low 16 bits), not " +
                                           std::to_string(seed));
                 return engram::make_random(static_cast<uint16_t>(seed));
             }),
             py::arg("seed"), "A source seeded as the program seeds it from the clock's low 16 bits.")
        .def_readwrite("state", &engram::Random::state, "The generator's 32-bit state.")
        .def("next", &engram::random_int, "The next draw, 0..32767.")
        .def(
            "copy", [](const engram::Random& random) { return random; },
            "A source in the same state, which then draws the same numbers.");

    // dynamic_attr gives each instance a __dict__, so Python code can attach attributes of its
    // own.
    py::class_<engram::Network>(m, "Network", py::dynamic_attr(),
                                "A stored or loaded network: its shape and weights.")
        .def_readonly("units", &engram::Network::units)
        .def_readonly("width", &engram::Network::width)
        .def_readonly("height", &engram::Network::height)
        .def_readonly("bias", &engram::Network::bias)
        .def_property_readonly(
            "weights",
            [](py::object self) {
                const auto& net = self.cast<const engram::Network&>();
                const auto n = static_cast<py::ssize_t>(net.units);
                // Passing self as the base makes the array point into the network's own memory and
                // keeps the network alive as long as the view. The strides are in bytes: for 3
                // units, 12 from row to row and 4 from column to column.
                py::array_t<float> view(
                    {n, n},
                    {n * static_cast<py::ssize_t>(sizeof(float)), static_cast<py::ssize_t>(sizeof(float))},
                    engram::weights(net), self);
                // The view shares the network's memory, so a write through it would change the
                // weights in place.
                view.attr("setflags")(py::arg("write") = false);
                return view;
            },
            "(units, units) float32, row-major, read-only; a view, no copy.")
        .def_property_readonly(
            "stored",
            [](const engram::Network& net) {
                const std::vector<bool> stored = engram::stored(net);
                py::array_t<bool> out(static_cast<py::ssize_t>(stored.size()));
                // vector<bool> packs its elements as bits and has no data(), so they are copied
                // one at a time and not with memcpy.
                for (size_t i = 0; i < stored.size(); i++)
                    out.mutable_data()[i] = stored[i];
                return out;
            },
            "Per stored pattern: False where the program reports \"FAILED\".")
        .def_property_readonly(
            "residuals",
            [](const engram::Network& net) {
                const std::vector<float> norms = engram::residual_norms(net);
                Floats out(static_cast<py::ssize_t>(norms.size()));
                std::memcpy(out.mutable_data(), norms.data(), norms.size() * sizeof(float));
                return out;
            },
            "Projection: each stored pattern's residual's squared norm, 0 where \"FAILED\".")
        .def_property_readonly("can_add", &engram::can_add)
        .def(
            "_save",
            [](const engram::Network& net, const std::string& path, int threads) {
                const engram::Work work = work_of(threads);
                py::gil_scoped_release free;
                engram::save(net, path, work);
            },
            py::arg("path"), py::arg("threads"))
        .def(
            "_add",
            [](engram::Network& net, const Cells& cells, int count, int threads, py::object report,
               py::object labels) {
                // The picture size is the network's own, so added patterns must have the width and
                // height it was made with.
                check_size(cells.size(), static_cast<long long>(count) * net.width * net.height,
                           "the patterns");
                const engram::Work work = work_of(threads);
                const auto names = labels_of(labels, count);
                Report sink(std::move(report));
                {
                    py::gil_scoped_release free;
                    engram::add(net, cells.data(), count, work, sink.file, names ? &*names : nullptr);
                }
                // Runs after the library's add has returned, so a failing report callable does not
                // undo the adding.
                sink.finish();
            },
            py::arg("cells"), py::arg("count"), py::arg("threads"), py::arg("report") = py::none(),
            py::arg("labels") = py::none());

    m.def("store", &store, py::arg("cells"), py::arg("count"), py::arg("width"), py::arg("height"),
          py::arg("correlation"), py::arg("bias"), py::arg("threads"), py::arg("report") = py::none(),
          py::arg("labels") = py::none());
    m.def(
        "load",
        [](const std::string& path, int threads) {
            const engram::Work work = work_of(threads);
            // The guard ends when the lambda returns, before pybind11 turns the network into a
            // Python object.
            py::gil_scoped_release free;
            return engram::load(path, work);
        },
        py::arg("path"), py::arg("threads"));
    m.def(
        "from_weights",
        [](const Floats& values, int width, int height, bool bias) {
            // A bias adds one unit to the picture's: 2 x 2 with bias makes 5 units and so 25
            // weights.
            const long long units = static_cast<long long>(width) * height + (bias ? 1 : 0);
            // units * units is formed only for a shape within bounds, as the square of a huge
            // count would overflow. Any other shape goes on to engram::from_weights as it is.
            if (width >= 1 && height >= 1 && units <= engram::max_units)
                check_size(values.size(), units * units, "the weights");
            return engram::from_weights(values.data(), width, height, bias);
        },
        py::arg("values"), py::arg("width"), py::arg("height"), py::arg("bias"));
    m.def("network_parts", &parts_dict, py::arg("net"), "The network's parts, to make it again exactly.");
    m.def("network_from_parts", &network_of_parts, py::arg("parts"), "The network of network_parts.");
    m.def(
        "initial_state",
        [](const engram::Network& net, std::optional<Cells> start, int noise, engram::Random& random) {
            // The start covers the picture alone, without the bias unit, unlike the states the
            // recalls take: for 2 x 2 with bias it has 4 cells and the state returned has 5. None
            // is passed on as a null pointer.
            if (start)
                check_size(start->size(), static_cast<long long>(net.width) * net.height, "the start");
            return states_of(engram::initial_state(net, start ? start->data() : nullptr, noise, random));
        },
        py::arg("net"), py::arg("start"), py::arg("noise"), py::arg("random"));
    m.def("recall", &recall, py::arg("net"), py::arg("state"), py::arg("random"), py::arg("threads"));
    m.def(
        "recall_synchronous",
        [](const engram::Network& net, const States& start, int threads, std::optional<Cells> pictures,
           int count, bool keep_states) {
            // Fills the shared function's parameter; its synchronous branch passes on neither the
            // random source nor the temperature and sweeps.
            engram::Random unused;
            return recall_by_rule(net, start, false, 0.0, 0, unused, threads, pictures, count, keep_states);
        },
        py::arg("net"), py::arg("state"), py::arg("threads"), py::arg("pictures"), py::arg("count"),
        py::arg("keep_states"));
    m.def(
        "recall_stochastic",
        [](const engram::Network& net, const States& start, double temperature, long sweeps,
           engram::Random& random, int threads, std::optional<Cells> pictures, int count, bool keep_states) {
            return recall_by_rule(net, start, true, temperature, sweeps, random, threads, pictures, count,
                                  keep_states);
        },
        py::arg("net"), py::arg("state"), py::arg("temperature"), py::arg("sweeps"), py::arg("random"),
        py::arg("threads"), py::arg("pictures"), py::arg("count"), py::arg("keep_states"));
    m.def(
        "step_energies",
        [](const engram::Network& net, const States& start, const Units& changed, int threads) {
            // The start here is a full state of net.units elements, bias unit included, and
            // changed is a flat list of unit numbers like the one the recalls return.
            check_size(start.size(), net.units, "the start");
            const engram::Work work = work_of(threads);
            std::vector<float> energies;
            {
                py::gil_scoped_release free;
                energies = engram::step_energies(net, start.data(), changed.data(),
                                                 static_cast<size_t>(changed.size()), work);
            }
            py::array_t<float> out(static_cast<py::ssize_t>(energies.size()));
            std::memcpy(out.mutable_data(), energies.data(), energies.size() * sizeof(float));
            return out;
        },
        py::arg("net"), py::arg("start"), py::arg("changed"), py::arg("threads"));
    m.def(
        "energy",
        [](const engram::Network& net, const States& state, int threads) {
            check_size(state.size(), net.units, "the state");
            const engram::Work work = work_of(threads);
            // The result is a plain double, so nothing touches Python until the guard has ended.
            py::gil_scoped_release free;
            return static_cast<double>(engram::energy(net, state.data(), work));
        },
        py::arg("net"), py::arg("state"), py::arg("threads"));
    m.def(
        "local_field",
        [](const engram::Network& net, const States& state, int unit) {
            check_size(state.size(), net.units, "the state");
            // No Work is passed, so this call has no thread count and no Ctrl-C poll, and it keeps
            // the GIL throughout.
            return static_cast<double>(engram::local_field(net, state.data(), unit));
        },
        py::arg("net"), py::arg("state"), py::arg("unit"));
}
