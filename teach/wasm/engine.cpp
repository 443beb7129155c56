// The teaching page's engine in WebAssembly: a thin C interface over
// include/engram/engram.h for page/engine.js, every call on the calling
// thread (one worker). Pictures cross as strings of '+' and '-', row after
// row; answers as JSON text that the caller frees, numbers as the engine's
// floats written to the digits that give them back exactly, every energy
// also as the program prints it, by the C library. No arithmetic of its own. (A C interface,
// not embind, so that the glue needs no eval under a page's
// Content-Security-Policy.)
#include <emscripten/emscripten.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engram/engram.h"

namespace {

const engram::Work one_thread{1, {}};

std::vector<int8_t> cells_of(const char* signs, size_t count) {
    std::vector<int8_t> cells(count);
    for (size_t i = 0; i < count; i++)
        cells[i] = signs[i] == '+' ? 1 : -1;
    return cells;
}

// The picture units of a state (the bias unit left out).
std::string signs_of(const int16_t* state, int cells) {
    std::string signs(static_cast<size_t>(cells), '-');
    for (int i = 0; i < cells; i++)
        if (state[i] > 0)
            signs[static_cast<size_t>(i)] = '+';
    return signs;
}

// The program's text for an energy: "%f" of the float widened to double.
std::string energy_text(float energy) {
    char text[64];
    snprintf(text, sizeof text, "%f", static_cast<double>(energy));
    return text;
}

std::string failure_text() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "Out of memory!";  // the program's words
    } catch (const std::exception& error) {
        return error.what();
    }
}

// JSON text, written piece by piece.
struct Json {
    std::string text;

    void raw(const std::string& piece) { text += piece; }
    void string(const std::string& value) {
        text += '"';
        for (unsigned char c : value) {
            if (c == '"' || c == '\\') {
                text += '\\';
                text += static_cast<char>(c);
            } else if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                text += escape;
            } else {
                text += static_cast<char>(c);
            }
        }
        text += '"';
    }
    // A float as the double it widens to, exactly (17 digits give it back).
    void number(float value) {
        char digits[40];
        snprintf(digits, sizeof digits, "%.17g", static_cast<double>(value));
        text += digits;
    }
    void number(long value) { text += std::to_string(value); }
    void key(const char* name) {
        if (text.back() != '{')
            text += ',';
        string(name);
        text += ':';
    }
    template <typename T, typename Write>
    void list(const std::vector<T>& values, Write write) {
        text += '[';
        for (size_t i = 0; i < values.size(); i++) {
            if (i)
                text += ',';
            write(values[i]);
        }
        text += ']';
    }
};

// An answer as text that the caller frees (free): null where even that
// cannot be had.
char* handed(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

const char* answered(const Json& json) {
    return handed(json.text);
}

const char* failed(const std::string& message) {
    Json json{"{"};
    json.key("error");
    json.string(message);
    json.raw("}");
    return answered(json);
}

// A network stored from the shelf, or the message of its failure.
struct Stored {
    engram::Network net;
    std::string report;
    std::string failure;
};

std::vector<int16_t> start_of(const Stored& stored, const char* picture, int noise, int seed,
                              engram::Random& random) {
    const engram::Network& net = stored.net;
    if (!stored.failure.empty())
        throw std::invalid_argument(stored.failure);
    const size_t cells = static_cast<size_t>(net.width) * static_cast<size_t>(net.height);
    const std::string signs(picture);
    if (signs.size() != cells)
        throw std::invalid_argument("the start must have width x height cells");
    if (seed < 0 || seed > 0xFFFF)
        throw std::invalid_argument("the seed must be 0 to 65535");
    random = engram::make_random(static_cast<uint16_t>(seed));
    const std::vector<int8_t> values = cells_of(signs.data(), cells);
    return engram::initial_state(net, values.data(), noise, random);
}

}  // namespace

extern "C" {

// Stores count pictures of width x height cells ('+' and '-', one picture
// after another), labelled by the lines of labels, as the program does.
EMSCRIPTEN_KEEPALIVE Stored* engram_store(const char* cells, int count, int width, int height,
                                          int correlation, int bias, const char* labels) {
    auto stored = std::make_unique<Stored>();
    try {
        std::vector<std::string> names;
        if (count > 0) {
            const std::string lines(labels);
            for (size_t from = 0;;) {
                const size_t end = lines.find('\n', from);
                names.push_back(lines.substr(from, end - from));
                if (end == std::string::npos)
                    break;
                from = end + 1;
            }
        }
        const size_t size = static_cast<size_t>(count > 0 ? count : 0) *
                            static_cast<size_t>(width > 0 ? width : 0) *
                            static_cast<size_t>(height > 0 ? height : 0);
        if (std::string(cells).size() != size)
            throw std::invalid_argument("the pictures must have width x height cells each");
        const std::vector<int8_t> values = cells_of(cells, size);
        char* text = nullptr;
        size_t length = 0;
        FILE* report = open_memstream(&text, &length);
        if (!report)
            throw std::bad_alloc();
        try {
            stored->net = engram::store(values.data(), count, width, height,
                                        correlation ? engram::Rule::correlation : engram::Rule::projection,
                                        bias != 0, one_thread, report, &names);
        } catch (...) {
            fclose(report);
            free(text);
            throw;
        }
        fclose(report);
        stored->report.assign(text, length);
        free(text);
    } catch (...) {
        stored->failure = failure_text();
    }
    return stored.release();
}

EMSCRIPTEN_KEEPALIVE void engram_free(Stored* stored) {
    delete stored;
}

// {"units", "report", "stored": [bool], "residuals": [float]} or {"error"}.
EMSCRIPTEN_KEEPALIVE const char* engram_network(const Stored* stored) {
    if (!stored->failure.empty())
        return failed(stored->failure);
    Json json{"{"};
    json.key("units");
    json.number(static_cast<long>(stored->net.units));
    json.key("report");
    json.string(stored->report);
    json.key("stored");
    std::vector<int> flags;
    for (bool flag : engram::stored(stored->net))
        flags.push_back(flag);
    json.list(flags, [&](int flag) { json.raw(flag ? "true" : "false"); });
    json.key("residuals");
    json.list(engram::residual_norms(stored->net), [&](float norm) { json.number(norm); });
    json.raw("}");
    return answered(json);
}

// The weights, units x units floats, row-major, in the module's memory.
EMSCRIPTEN_KEEPALIVE const float* engram_weights(const Stored* stored) {
    return stored->failure.empty() ? engram::weights(stored->net) : nullptr;
}

// The start of a run from picture with noise percent flipped by the
// program's source seeded with seed: {"state", "energy", "energy_text"}.
EMSCRIPTEN_KEEPALIVE const char* engram_initial(const Stored* stored, const char* picture, int noise,
                                                int seed) {
    try {
        engram::Random random;
        const std::vector<int16_t> state = start_of(*stored, picture, noise, seed, random);
        const float energy = engram::energy(stored->net, state.data(), one_thread);
        Json json{"{"};
        json.key("state");
        json.string(signs_of(state.data(), stored->net.width * stored->net.height));
        json.key("energy");
        json.number(energy);
        json.key("energy_text");
        json.string(energy_text(energy));
        json.raw("}");
        return answered(json);
    } catch (...) {
        return failed(failure_text());
    }
}

// A whole run: the start, every change with the changed unit's local field
// before it (the value the rule compared) and the energy after it, the final
// state, and for a recall that does not settle its message and bound:
// {"start", "changed", "fields", "energies", "energy_texts", "final",
//  "settled", "message", "bound"}.
EMSCRIPTEN_KEEPALIVE const char* engram_run(const Stored* stored, const char* picture, int noise, int seed) {
    try {
        const engram::Network& net = stored->net;
        engram::Random random;
        std::vector<int16_t> state = start_of(*stored, picture, noise, seed, random);
        const int cells = net.width * net.height;
        Json json{"{"};
        json.key("start");
        json.string(signs_of(state.data(), cells));
        std::vector<long> changed;
        std::vector<float> energies{engram::energy(net, state.data(), one_thread)}, fields;
        std::vector<int16_t> before = state;
        const auto observe = [&](int unit, const int16_t* now) {
            changed.push_back(unit);
            fields.push_back(engram::local_field(net, before.data(), unit));
            energies.push_back(engram::energy(net, now, one_thread));
            before.assign(now, now + net.units);
        };
        std::string message;
        long bound = 0;
        try {
            engram::recall(net, state, random, one_thread, observe);
        } catch (const engram::DoesNotSettle& unsettled) {
            message = unsettled.what();
            bound = unsettled.changes;
        }
        json.key("changed");
        json.list(changed, [&](long unit) { json.number(unit); });
        json.key("fields");
        json.list(fields, [&](float field) { json.number(field); });
        json.key("energies");
        json.list(energies, [&](float energy) { json.number(energy); });
        json.key("energy_texts");
        json.list(energies, [&](float energy) { json.string(energy_text(energy)); });
        json.key("final");
        json.string(signs_of(before.data(), cells));
        json.key("settled");
        json.raw(message.empty() ? "true" : "false");
        json.key("message");
        message.empty() ? json.raw("null") : json.string(message);
        json.key("bound");
        message.empty() ? json.raw("null") : json.number(bound);
        json.raw("}");
        return answered(json);
    } catch (...) {
        return failed(failure_text());
    }
}

// A pattern file's text (length bytes) read as the program reads the file:
// {"width", "height", "labels", "cells"}, or {"error"} with the program's
// message, the file named as name.
EMSCRIPTEN_KEEPALIVE const char* engram_read_patterns(const char* name, const char* text, int length) {
    const std::string path = "/engram-upload.txt";
    try {
        FILE* file = fopen(path.c_str(), "wb");
        if (!file)
            throw std::runtime_error("the pattern file could not be held for reading");
        const size_t size = static_cast<size_t>(length > 0 ? length : 0);
        const bool written = fwrite(text, 1, size, file) == size;
        if (fclose(file) != 0 || !written)
            throw std::runtime_error("the pattern file could not be held for reading");
        const engram::Patterns patterns = engram::read_patterns(path);
        remove(path.c_str());
        Json json{"{"};
        json.key("width");
        json.number(static_cast<long>(patterns.width));
        json.key("height");
        json.number(static_cast<long>(patterns.height));
        json.key("labels");
        json.list(patterns.labels, [&](const std::string& label) { json.string(label); });
        std::string cells(patterns.cells.size(), '-');
        for (size_t i = 0; i < cells.size(); i++)
            if (patterns.cells[i] > 0)
                cells[i] = '+';
        json.key("cells");
        json.string(cells);
        json.raw("}");
        return answered(json);
    } catch (...) {
        remove(path.c_str());
        std::string message = failure_text();
        for (size_t at; (at = message.find(path)) != std::string::npos;)
            message.replace(at, path.size(), name);
        return failed(message);
    }
}

// What the program prints for an energy.
EMSCRIPTEN_KEEPALIVE const char* engram_energy_text(float energy) {
    return handed(energy_text(energy));
}

EMSCRIPTEN_KEEPALIVE const char* engram_version() {
    return engram::version();
}

}  // extern "C"
