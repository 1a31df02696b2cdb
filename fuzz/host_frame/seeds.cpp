// The host_frame fuzzer's seed corpus, made with the frame codec so the seeds
// follow the frame layout whatever it becomes:
//   host_frame_seeds DIR           write the seeds into DIR
//   host_frame_seeds --check DIR   exit 1 naming each seed in DIR that differs
// A seed is one byte (odd: send it after a valid open) and then the frame.
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "frame.h"

namespace {

// One corpus file: name is the file name inside DIR, bytes is its whole content. Writing and
// checking both work from this pair, so renaming a seed leaves the file under its old name behind
// in DIR.
struct Seed {
    const char *name;
    std::vector<unsigned char> bytes;
};

// Lays out the choice byte, the header's bytes as they stand in memory, then the payload. The size
// comes from sizeof h, so a header that grows or shrinks changes the seeds without an edit here.
std::vector<unsigned char> seed(unsigned char after_open, const nto::FrameHdr &h,
                                const std::vector<unsigned char> &data) {
    std::vector<unsigned char> b(1 + sizeof h + data.size());
    b[0] = after_open;
    memcpy(b.data() + 1, &h, sizeof h);
    // An empty vector's data() may be null, which memcpy must not be given even for a length of
    // zero; the close and unblock seeds come this way.
    if (!data.empty()) memcpy(b.data() + 1 + sizeof h, data.data(), data.size());
    return b;
}

std::vector<Seed> seeds() {
    // Messages as the layer's client sends them (little-endian records).
    const std::vector<unsigned char> read64 = {0x01, 0x01, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<unsigned char> write_hello = {0x02, 0x01, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    'h',  'e',  'l', 'l', 'o'};
    const std::vector<unsigned char> lseek0 = {0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<unsigned char> msg16 = {0x13, 0x01, 0, 0, 0x23, 0xf0, 0x02, 0, 0x16, 0, 0, 0, 0x01, 0, 0, 0};
    std::vector<unsigned char> pulse_event(32, 0);  // SIGEV_PULSE and no channel address
    pulse_event[0] = 4;
    const uint32_t rr60 = nto::sched_word(SCHED_RR, 60), fifo99 = nto::sched_word(SCHED_FIFO, 99);
    // Makes the header only, with the length taken from m: 21 for write_hello, 16 bytes and the
    // five letters. The same message has to go to seed() as its data, or the length and the bytes
    // that follow disagree.
    auto send = [](uint32_t sched, const std::vector<unsigned char> &m, uint64_t room) {
        return nto::make_send(sched, m.size(), room);
    };
    return {
        {"close_note_rr60", seed(1, nto::make_close(rr60), {})},
        {"eventreg", seed(1, nto::make_event_reg(0), pulse_event)},
        {"open_lseek", seed(1, send(0, lseek0, 0), lseek0)},
        {"open_msg", seed(1, send(0, msg16, 16), msg16)},
        {"open_msg_rr60", seed(1, send(rr60, msg16, 16), msg16)},
        {"open_read", seed(1, send(0, read64, 64), read64)},
        {"open_read_fifo99", seed(1, send(fifo99, read64, 64), read64)},
        {"open_write", seed(1, send(0, write_hello, 0), write_hello)},
        {"raw_read", seed(0, send(0, read64, 64), read64)},
        {"short", {0, 'a', 'b'}},
        {"unblock_rr60", seed(1, nto::make_unblock(rr60), {})},
    };
}

// False only when the file can't be opened; an empty file gives true and an empty out.
bool read_file(const std::string &path, std::vector<unsigned char> *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool check = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (!check && argc != 2) {
        fprintf(stderr, "usage: host_frame_seeds [--check] DIR\n");
        return 2;
    }
    std::string dir = argv[argc - 1];
    int bad = 0;
    // Only names in this list are looked at, so an extra file in DIR goes unnoticed. A check
    // carries on past a mismatch to name them all, while writing stops at the first failure.
    for (const Seed &s : seeds()) {
        std::string path = dir + "/" + s.name;
        if (check) {
            std::vector<unsigned char> have;
            // A missing file counts as one that differs.
            if (!read_file(path, &have) || have != s.bytes) {
                fprintf(stderr, "%s: not the seed the frame codec makes (rewrite: host_frame_seeds %s)\n",
                        path.c_str(), dir.c_str());
                ++bad;
            }
            continue;
        }
        FILE *f = fopen(path.c_str(), "wb");
        // fclose is part of the test because buffered bytes may reach the disk only then, and a
        // full disk shows up there.
        if (!f || fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size() || fclose(f) != 0) {
            fprintf(stderr, "%s: cannot write\n", path.c_str());
            return 1;
        }
    }
    return bad ? 1 : 0;
}
