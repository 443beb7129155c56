// The bulk reader: round r copies chunk r - 1's weights into the matrix,
// parses chunk r's parts and reads chunk r + 1's bytes, all at once.
#include "weight_chunks.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kernels/kernel.h"
#include "line_piece.h"
#include "parallel.h"
#include "weight_layout.h"

// One read of a chunk's bytes, by one thread.
struct ChunkRead {
    size_t at;    // where in the chunk's text
    long offset;  // where in the file
    size_t asked;
    size_t got = 0;
    size_t sub = SIZE_MAX;  // the first SUB byte among those got
    bool failed = false;
};

// One round of a regular weight file: text[0, length) read, of which
// [0, cut) ends where a line piece ends and is parsed in parts, split at line
// feeds; the rest begins the next round.
struct Chunk {
    std::unique_ptr<char[]> text;  // capacity bytes and a NUL after the text
    size_t length = 0;
    size_t cut = 0;
    bool last = false;                 // the file ends in this chunk
    std::vector<ChunkRead> reads;      // its bytes from the file, in order
    std::vector<size_t> bounds;        // part k is text[bounds[k], bounds[k + 1])
    std::vector<size_t> offsets;       // its weights from weights[offsets[k]] on
    std::unique_ptr<float[]> weights;  // room for (part bytes / 2 + 1) a part
    std::vector<kernel::WeightLines> found;
};

// The file as the bulk reader takes it, and where the next chunk's bytes begin.
struct ChunkSource {
    LineReader& reader;
    long offset;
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

static void do_read(Chunk& chunk, ChunkRead& read, const LineReader& reader) {
    char* const text = chunk.text.get() + read.at;
    read.got = read_data_at(reader, read.offset, text, read.asked, read.failed);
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
        if (chunk.length >= line_piece_bytes) {
            chunk.cut = chunk.length - chunk.length % line_piece_bytes;
            break;
        }
        chunk.reads.push_back(ChunkRead{chunk.length, source.offset, capacity - chunk.length});
        do_read(chunk, chunk.reads.back(), source.reader);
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
void read_weights_in_chunks(LineReader& reader, WeightMatrix& weights, int workers, size_t part_bytes,
                            size_t file_size, const Poll* poll) {
    workers = std::max(workers, 1);
    const size_t parts = 2 * static_cast<size_t>(workers);
    // Parts small enough that the two chunks and their weights stay a small
    // share of the matrix the file fills (its text is some 2.6 times larger).
    part_bytes =
        std::max<size_t>(1, std::min(part_bytes, std::max<size_t>(1 << 16, file_size / (24 * parts))));
    const size_t capacity =
        std::max<size_t>(2 * line_buffer_size, std::min(parts * part_bytes, file_size + 1));
    const size_t read_bytes = std::max(part_bytes, capacity / parts + 1);
    ChunkSource source{reader, data_offset(reader)};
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
    run_row_blocks(workers, static_cast<int>(chunks[0].reads.size()), 1, [&](int k0, int k1, int) {
        for (int k = k0; k < k1; k++)
            do_read(chunks[0], chunks[0].reads[static_cast<size_t>(k)], reader);
    });
    finish_chunk(chunks[0], source, capacity);
    for (size_t r = 0;; r++) {
        if (poll && *poll)
            (*poll)();
        Chunk& now = chunks[r % 2];
        Chunk& next = chunks[(r + 1) % 2];
        split_chunk(now, parts);
        next.reads.clear();
        next.last = false;
        if (!now.last)
            plan_chunk(next, source, now.text.get() + now.cut, now.length - now.cut, capacity, read_bytes);
        const size_t copy_tasks = copies.size();
        const size_t read_tasks = next.reads.size();
        run_row_blocks(
            workers, static_cast<int>(copy_tasks + parts + read_tasks), 1, [&](int k0, int k1, int) {
                for (size_t k = static_cast<size_t>(k0); k < static_cast<size_t>(k1); k++) {
                    if (k < read_tasks) {
                        do_read(next, next.reads[k], reader);
                    } else if (k < read_tasks + copy_tasks) {
                        copy_into_triangle(weights, copies[k - read_tasks]);
                    } else {
                        const size_t part = k - read_tasks - copy_tasks;
                        now.found[part] = kernel::scan_weight_lines(now.text.get() + now.bounds[part],
                                                                    now.bounds[part + 1] - now.bounds[part],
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
}
