// The weight file: a "units width height flag" header, then the upper
// triangle of the weight matrix row by row, one "%f" value a line, CR LF.
// Both directions go in rounds of bounded buffers, so the text of the whole
// file is never held at once: threads format disjoint runs of lines while the
// calling thread writes the round before, or parse disjoint runs of lines
// while the next round is read, by position, by the threads themselves.
#include "weight_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "fatal.h"
#include "file_replace.h"
#include "kernels/kernel.h"
#include "line_reader.h"
#include "numeric.h"
#include "parallel.h"
#include "text.h"

static_assert(kernel::weight_piece_bytes == line_buffer_size - 1,
              "the weight lines are cut into the line reader's pieces");

// The upper triangle as one sequence of n(n + 1)/2 weights, row by row: row
// i begins at weight triangle_start(n, i), and triangle_start(n, n) is the count.
static size_t triangle_start(int n, int i) {
    const size_t row = static_cast<size_t>(i);
    return row * static_cast<size_t>(n) - (row * row - row) / 2;
}

// The row that holds weight t of the triangle.
static int triangle_row(int n, size_t t) {
    int low = 0, high = n - 1;
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (triangle_start(n, middle) <= t)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

// The lines of count weights of the triangle from weight first on.
static size_t format_triangle(const WeightMatrix& weights, size_t first, size_t count, char* text) {
    const int n = weights.units;
    int i = triangle_row(n, first);
    size_t j = static_cast<size_t>(i) + (first - triangle_start(n, i));
    size_t length = 0;
    while (count > 0) {
        const size_t run = std::min(count, static_cast<size_t>(n) - j);
        length += kernel::format_weights(weight_row(weights, i) + j, run, text + length);
        count -= run;
        j = static_cast<size_t>(++i);
    }
    return length;
}

// One block of formatted lines.
struct TextBuffer {
    std::unique_ptr<char[]> text;  // room for the block's lines at their longest
    size_t length = 0;
};

// The file is replaced whole (file_replace.h): a save that fails or is
// interrupted leaves the previous weights as they were, and "Weights saved"
// comes only once the new file has taken their place. The buffers are taken
// before the replacement is opened, so that between opening and committing
// it only a write can fail (or, in an exhausted heap, the start of a
// thread); the threads that format start after it, and so hold back the
// signals it holds back.
void save_weights(const WeightMatrix& weights, const Shape& shape, int workers, FILE* out,
                  size_t block_lines) {
    save_weights_as(weights, shape, weight_file_name, workers, out, nullptr, block_lines);
}

// Abandons a replacement that a failure leaves neither committed nor
// abandoned, so that no temporary file stays behind.
struct OpenReplacement {
    Replacement& replacement;
    ~OpenReplacement() {
        if (replacement.file || !replacement.temporary.empty())
            abandon_replacement(replacement);
    }
};

void save_weights_as(const WeightMatrix& weights, const Shape& shape, const char* file_name,
                     int workers, FILE* out, const Poll* poll, size_t block_lines) {
    const int n = network_units(shape, weights);
    char header[96];
    const int header_length = snprintf(header, sizeof header, "%i %i %i %i\r\n", shape.units,
                                       shape.width, shape.height, shape.no_mirror ? 1 : 0);

    // Rounds of 2 * workers blocks: round r is formatted while round r - 1
    // is written.
    const size_t total = triangle_start(n, n);
    // Blocks small enough that two rounds of them stay a small share of the
    // matrix (about an eighth of it), large enough that a round is worth its threads.
    const size_t share = std::max<size_t>(4096, total / (32 * static_cast<size_t>(std::max(workers, 1))));
    const size_t lines = std::max<size_t>(1, std::min({block_lines, total, share}));
    const size_t blocks = (total + lines - 1) / lines;
    const size_t per_round = std::min(blocks, 2 * static_cast<size_t>(std::max(workers, 1)));
    const size_t rounds = (blocks + per_round - 1) / per_round;
    std::vector<TextBuffer> sets[2];
    for (std::vector<TextBuffer>& set : sets) {
        set.resize(per_round);
        for (TextBuffer& buffer : set)
            buffer.text.reset(new char[lines * kernel::weight_text_size]);
    }
    auto blocks_of_round = [&](size_t r) { return std::min(per_round, blocks - r * per_round); };

    Replacement file = open_replacement(file_name);
    const OpenReplacement guard{file};
    bool written = append_replacement(file, header, static_cast<size_t>(header_length));
    for (size_t r = 0; r <= rounds && written; r++) {
        std::vector<TextBuffer>& formatting = sets[r % 2];
        const std::vector<TextBuffer>& writing = sets[(r + 1) % 2];
        const size_t count = r < rounds ? blocks_of_round(r) : 0;
        const size_t done = r > 0 ? blocks_of_round(r - 1) : 0;
        run_row_blocks_beside(
            workers, static_cast<int>(count), 1,
            [&](int k0, int k1, int) {
                for (int k = k0; k < k1; k++) {
                    const size_t first = (r * per_round + static_cast<size_t>(k)) * lines;
                    TextBuffer& buffer = formatting[static_cast<size_t>(k)];
                    buffer.length = format_triangle(weights, first, std::min(lines, total - first),
                                                    buffer.text.get());
                }
            },
            [&] {
                for (size_t k = 0; k < done && written; k++)
                    written = append_replacement(file, writing[k].text.get(), writing[k].length);
            },
            poll);
    }
    // A failed write ends the run only here, once the threads that format are done.
    if (!written)
        fail_replacement(file);
    commit_replacement(file);
    if (out)
        fprintf(out, "\nWeights saved in file \"%s\"\n", file_name);
}

// The header must describe a network the other phases can size blocks from.
static Shape read_weight_header(LineReader& reader) {
    long long header[4];
    if (scan_integers(next_data_line(reader, true), 4, header) != 4)
        fatal_line_error(reader);
    const long long units = header[0], width = header[1], height = header[2];
    const bool no_mirror = header[3] != 0;
    if (units > max_units)
        fatal_error("File \"%s\", line %li: units %lli exceed the limit of 16383", reader.name,
                    reader.line_number, units);
    if (units < 1 || width < 1 || height < 1 || width > max_units || height > max_units ||
        units != width * height + (no_mirror ? 1 : 0))
        fatal_error("File \"%s\", line %li: units %lli do not match width %lli and height %lli%s",
                    reader.name, reader.line_number, units, width, height,
                    no_mirror ? " with the bias unit" : "");
    return Shape{static_cast<int16_t>(units), static_cast<int16_t>(width),
                 static_cast<int16_t>(height), no_mirror};
}

// A weight whose number lies beyond the float range ends the run, naming the
// number as written (the decimal prefix of its line) and its line.
[[noreturn]] static void fatal_beyond_range(const LineReader& reader, long line, const char* number) {
    fatal_error("File \"%s\", line %li: weight %.*s is beyond the float range", reader.name, line,
                static_cast<int>(decimal_length(number)), number);
}

// The upper triangle's weights one data line at a time: for files that are
// no regular file (a pipe, a device), where reading ahead could wait.
static void read_weights_by_line(LineReader& reader, WeightMatrix& weights) {
    const int n = weights.units;
    for (int i = 0; i < n; i++) {
        float* row = weight_row(weights, i);
        for (int j = i; j < n; j++) {
            const char* line = next_data_line(reader, true);
            const float weight = static_cast<float>(kernel::parse_weight(line));
            if (std::isinf(weight))
                fatal_beyond_range(reader, reader.line_number, line);
            row[j] = weight;
        }
    }
}

// One read of a chunk's bytes, by one thread.
struct ChunkRead {
    size_t at;         // where in the chunk's text
    long offset;       // where in the file
    size_t asked;
    size_t got = 0;
    size_t sub = SIZE_MAX;  // the first SUB byte among those got
    bool failed = false;
};

// One round of a regular weight file: text[0, length) read, of which
// [0, cut) ends where a line piece ends and is parsed in parts, split at line
// feeds; the rest begins the next round.
struct Chunk {
    std::unique_ptr<char[]> text;      // capacity bytes and a NUL after the text
    size_t length = 0;
    size_t cut = 0;
    bool last = false;                 // the file ends in this chunk
    std::vector<ChunkRead> reads;      // its bytes from the file, in order
    std::vector<size_t> bounds;        // part k is text[bounds[k], bounds[k + 1])
    std::vector<size_t> offsets;       // its weights from weights[offsets[k]] on
    std::unique_ptr<float[]> weights;  // room for (part bytes / 2 + 1) a part
    std::vector<kernel::WeightLines> found;
};

// The file as the bulk reader takes it: where the next chunk's bytes begin,
// and a handle for each thread.
struct ChunkSource {
    LineReader& reader;
    long offset;
    std::vector<FILE*> views;
};

// Starts chunk with carry (the unparsed end of the chunk before) and plans
// the reads that fill it up to capacity, in pieces of about part_bytes.
static void plan_chunk(Chunk& chunk, const ChunkSource& source, const char* carry, size_t carry_length,
                       size_t capacity, size_t part_bytes) {
    if (carry_length > 0)
        memcpy(chunk.text.get(), carry, carry_length);
    chunk.length = carry_length;
    chunk.reads.clear();
    for (size_t at = carry_length; at < capacity; at += part_bytes) {
        const size_t asked = std::min(part_bytes, capacity - at);
        chunk.reads.push_back(ChunkRead{at, source.offset + static_cast<long>(at - carry_length), asked});
    }
}

static void do_read(Chunk& chunk, ChunkRead& read, FILE* view) {
    char* const text = chunk.text.get() + read.at;
    read.got = read_data_at(view, read.offset, text, read.asked, read.failed);
    if (const void* sub = memchr(text, 0x1A, read.got))
        read.sub = static_cast<size_t>(static_cast<const char*>(sub) - text);
}

// Takes the reads in order, up to the end of the file or a SUB byte (which
// ends the file: nothing after it counts), and cuts the chunk after its last
// line feed. A chunk without one is one long line: its carriage returns go
// (the line reader drops them wherever they stand) and it is cut after its
// last whole piece, or read on when it holds none.
static void finish_chunk(Chunk& chunk, ChunkSource& source, size_t capacity) {
    char* const text = chunk.text.get();
    for (;;) {
        for (const ChunkRead& read : chunk.reads) {
            if (read.failed)
                fatal_read_error(source.reader);
            chunk.length = read.at + std::min(read.got, read.sub);
            source.offset += static_cast<long>(read.got);
            if (read.got < read.asked || read.sub != SIZE_MAX) {
                chunk.last = true;
                break;
            }
        }
        chunk.reads.clear();
        if (chunk.last) {
            chunk.cut = chunk.length;
            break;
        }
        size_t feed = chunk.length;
        while (feed > 0 && text[feed - 1] != '\n')
            feed--;
        if (feed > 0) {
            chunk.cut = feed;
            break;
        }
        chunk.length = static_cast<size_t>(std::remove(text, text + chunk.length, '\r') - text);
        if (chunk.length >= kernel::weight_piece_bytes) {
            chunk.cut = chunk.length - chunk.length % kernel::weight_piece_bytes;
            break;
        }
        chunk.reads.push_back(ChunkRead{chunk.length, source.offset, capacity - chunk.length});
        do_read(chunk, chunk.reads.back(), source.views[0]);
    }
    text[chunk.length] = '\0';
}

// parts runs of whole lines, about equal in bytes.
static void split_chunk(Chunk& chunk, size_t parts) {
    const char* const text = chunk.text.get();
    chunk.bounds.assign(parts + 1, chunk.cut);
    chunk.bounds[0] = 0;
    for (size_t k = 1; k < parts; k++) {
        const size_t from = std::max(chunk.cut / parts * k, chunk.bounds[k - 1]);
        const void* feed = from < chunk.cut ? memchr(text + from, '\n', chunk.cut - from) : nullptr;
        chunk.bounds[k] = feed ? static_cast<size_t>(static_cast<const char*>(feed) - text) + 1 : chunk.cut;
    }
    chunk.offsets.assign(parts + 1, 0);
    for (size_t k = 0; k < parts; k++)
        chunk.offsets[k + 1] = chunk.offsets[k] + (chunk.bounds[k + 1] - chunk.bounds[k]) / 2 + 1;
}

// Parsed weights on their way into the matrix: count of them, weight first
// of the triangle on.
struct TriangleCopy {
    const float* from;
    size_t count;
    size_t first;
};

static void copy_into_triangle(WeightMatrix& weights, const TriangleCopy& copy) {
    const int n = weights.units;
    int i = triangle_row(n, copy.first);
    size_t j = static_cast<size_t>(i) + (copy.first - triangle_start(n, i));
    const float* from = copy.from;
    for (size_t count = copy.count; count > 0;) {
        const size_t run = std::min(count, static_cast<size_t>(n) - j);
        memcpy(weight_row(weights, i) + j, from, run * sizeof(float));
        from += run;
        count -= run;
        j = static_cast<size_t>(++i);
    }
}

// The bulk reading of a regular file. Round r: threads copy chunk r - 1's
// weights into the matrix, parse chunk r's parts and read chunk r + 1's
// bytes, all at once. The parts are then taken in order, so the first weight
// beyond the float range that is needed, the end of the file and a failed
// read are met in the order the line reader would meet them.
static void read_weights_in_chunks(LineReader& reader, WeightMatrix& weights, int workers,
                                   size_t part_bytes, size_t file_size) {
    workers = std::max(workers, 1);
    const size_t parts = 2 * static_cast<size_t>(workers);
    // Parts small enough that the two chunks and their weights stay a small
    // share of the matrix the file fills (its text is some 2.6 times larger).
    part_bytes = std::max<size_t>(1, std::min(part_bytes, std::max<size_t>(1 << 16, file_size / (24 * parts))));
    const size_t capacity = std::max<size_t>(2 * line_buffer_size, std::min(parts * part_bytes, file_size + 1));
    const size_t read_bytes = std::max(part_bytes, capacity / parts + 1);
    ChunkSource source{reader, data_offset(reader), {}};
    for (int worker = 0; worker < workers; worker++) {
        FILE* view = open_data_view(reader);
        if (!view)
            fatal_read_error(reader);
        source.views.push_back(view);
    }
    Chunk chunks[2];
    for (Chunk& chunk : chunks) {
        chunk.text.reset(new char[capacity + 1]);
        chunk.weights.reset(new float[capacity / 2 + parts + 1]);
        chunk.found.resize(parts);
    }
    const size_t total = triangle_start(weights.units, weights.units);
    size_t filled = 0;
    long line = reader.line_number;
    std::vector<TriangleCopy> copies;
    plan_chunk(chunks[0], source, nullptr, 0, capacity, read_bytes);
    run_row_blocks(workers, static_cast<int>(chunks[0].reads.size()), 1, [&](int k0, int k1, int worker) {
        for (int k = k0; k < k1; k++)
            do_read(chunks[0], chunks[0].reads[static_cast<size_t>(k)], source.views[static_cast<size_t>(worker)]);
    });
    finish_chunk(chunks[0], source, capacity);
    for (size_t r = 0;; r++) {
        Chunk& now = chunks[r % 2];
        Chunk& next = chunks[(r + 1) % 2];
        split_chunk(now, parts);
        next.reads.clear();
        next.last = false;
        if (!now.last)
            plan_chunk(next, source, now.text.get() + now.cut, now.length - now.cut, capacity, read_bytes);
        const size_t copy_tasks = copies.size();
        const size_t read_tasks = next.reads.size();
        run_row_blocks(workers, static_cast<int>(copy_tasks + parts + read_tasks), 1, [&](int k0, int k1, int worker) {
            for (size_t k = static_cast<size_t>(k0); k < static_cast<size_t>(k1); k++) {
                if (k < read_tasks) {
                    do_read(next, next.reads[k], source.views[static_cast<size_t>(worker)]);
                } else if (k < read_tasks + copy_tasks) {
                    copy_into_triangle(weights, copies[k - read_tasks]);
                } else {
                    const size_t part = k - read_tasks - copy_tasks;
                    now.found[part] = kernel::scan_weight_lines(
                        now.text.get() + now.bounds[part], now.bounds[part + 1] - now.bounds[part],
                        now.weights.get() + now.offsets[part]);
                }
            }
        });
        copies.clear();
        bool ended = now.last;
        for (size_t part = 0; part < parts && filled < total; part++) {
            const kernel::WeightLines& found = now.found[part];
            const size_t taken = std::min(found.weights, total - filled);
            if (found.beyond_range < taken) {
                fatal_beyond_range(reader, line + found.beyond_range_line, found.beyond_range_text);
            }
            if (taken > 0)
                copies.push_back(TriangleCopy{now.weights.get() + now.offsets[part], taken, filled});
            filled += taken;
            line += found.lines;
            if (found.ended) {
                ended = true;
                break;
            }
        }
        if (filled == total) {
            run_row_blocks(workers, static_cast<int>(copies.size()), 1, [&](int k0, int k1, int) {
                for (int k = k0; k < k1; k++)
                    copy_into_triangle(weights, copies[static_cast<size_t>(k)]);
            });
            reader.line_number = line;
            break;
        }
        if (ended) {
            reader.line_number = line;
            fatal_end_of_file(reader);
        }
        finish_chunk(next, source, capacity);
    }
    for (FILE* view : source.views)
        close_data_view(view);
}

// W[j][i] = W[i][j] below the diagonal, in tiles that stay in the cache;
// threads take blocks of rows j, reading only the upper triangle.
static void mirror_upper_triangle(WeightMatrix& weights, int workers) {
    constexpr int tile = 64;
    const int n = weights.units;
    float* const W = weights.values.data();
    const size_t stride = static_cast<size_t>(n);
    run_row_blocks(workers, n, tile, [&](int j0, int j1, int) {
        for (int i0 = 0; i0 < j1; i0 += tile)
            for (int j = j0; j < j1; j++)
                for (int i = i0; i < i0 + tile && i < j; i++)
                    W[static_cast<size_t>(j) * stride + static_cast<size_t>(i)] =
                        W[static_cast<size_t>(i) * stride + static_cast<size_t>(j)];
    });
}

WeightMatrix load_weights(const char* file_name, Shape& shape, int workers, size_t part_bytes) {
    LineReader reader;
    open_data_file(reader, file_name);
    shape = read_weight_header(reader);
    const int n = shape.units;
    // Every weight is written below: the upper triangle from the file, the
    // lower one mirrored from it.
    WeightMatrix weights{n, WeightValues(static_cast<size_t>(n) * static_cast<size_t>(n))};
    std::error_code error;
    const bool regular = std::filesystem::is_regular_file(file_name, error);
    const auto file_size = regular ? std::filesystem::file_size(file_name, error) : 0;
    // After a SUB on the header line nothing more is read: the line reader
    // then meets the end of the file.
    if (regular && !error && !reader.ended)
        read_weights_in_chunks(reader, weights, workers, part_bytes, static_cast<size_t>(file_size));
    else
        read_weights_by_line(reader, weights);
    close_data_file(reader);
    mirror_upper_triangle(weights, workers);
    return weights;
}
