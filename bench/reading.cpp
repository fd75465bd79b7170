// How the sender reads a cached source: the CPU of sealing SIZE bytes of a
// file whose pages are all in the page cache into AES-256-GCM records of
// 16383 bytes, either way, in alternating rounds of one process so that the
// machine's drift hits both alike:
//   read   ReadFile-style: read() 1 MiB blocks (65 records) into a buffer,
//          then seal from the buffer (the copy out of the cache is paid);
//   view   a view of the block's cached pages (mmap, mincore to see they
//          are all cached, MADV_POPULATE_READ, munmap after), sealed where
//          the pages are.
// Prints each round's CPU seconds (user + system) per GiB for both and
// their ratio, then the median ratio.
//
//   reading FILE [ROUNDS (9)]
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr std::size_t RECORD = 16383;
constexpr std::size_t BLOCK = 65 * RECORD;
constexpr std::size_t PAGE = 4096;

gnutls_aead_cipher_hd_t cipher;
unsigned char sealed[RECORD + 16];

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void seal(const char* bytes, std::size_t size, unsigned long long& sequence)
{
    unsigned char nonce[12] = {}, aad[13] = {};
    for (std::size_t done = 0; done < size; done += RECORD, ++sequence) {
        const std::size_t part = size - done < RECORD ? size - done : RECORD;
        for (int i = 0; i < 8; ++i)
            nonce[4 + i] = aad[i] = static_cast<unsigned char>(sequence >> (56 - 8 * i));
        std::size_t length = sizeof sealed;
        if (gnutls_aead_cipher_encrypt(cipher, nonce, sizeof nonce, aad, sizeof aad, 16, bytes + done, part, sealed,
                                       &length) != 0) {
            std::fprintf(stderr, "sealing failed\n");
            std::exit(1);
        }
    }
}

bool view_and_seal(int fd, off_t at, unsigned long long& sequence)
{
    const off_t start = at - at % static_cast<off_t>(PAGE);
    const std::size_t span = static_cast<std::size_t>(at - start) + BLOCK;
    void* view = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, start);
    if (view == MAP_FAILED)
        return false;
    std::vector<unsigned char> pages((span + PAGE - 1) / PAGE);
    bool cached = mincore(view, span, pages.data()) == 0 && madvise(view, span, MADV_POPULATE_READ) == 0;
    for (const unsigned char page : pages)
        cached = cached && (page & 1);
    if (cached)
        seal(static_cast<const char*>(view) + (at - start), BLOCK, sequence);
    munmap(view, span);
    return cached;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: reading FILE [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    const int fd = open(argv[1], O_RDONLY);
    const off_t size = fd < 0 ? -1 : lseek(fd, 0, SEEK_END);
    if (size < static_cast<off_t>(BLOCK)) {
        std::fprintf(stderr, "%s: cannot be read, or is smaller than a block\n", argv[1]);
        return 1;
    }
    gnutls_global_init();
    unsigned char key_bytes[32] = {1};
    gnutls_datum_t key{key_bytes, sizeof key_bytes};
    if (gnutls_aead_cipher_init(&cipher, GNUTLS_CIPHER_AES_256_GCM, &key) != 0)
        return 1;
    std::vector<char> buffer(BLOCK);
    const off_t blocks = size / static_cast<off_t>(BLOCK);
    const double gib = static_cast<double>(blocks) * BLOCK / (1 << 30);
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        // Brings the file back into the cache (a machine may take cold
        // pages back between rounds).
        for (off_t b = 0; b < blocks; ++b)
            if (pread(fd, buffer.data(), BLOCK, b * static_cast<off_t>(BLOCK)) != static_cast<ssize_t>(BLOCK))
                return 1;
        unsigned long long sequence = 0;
        double t = cpu_seconds();
        for (off_t b = 0; b < blocks; ++b) {
            if (pread(fd, buffer.data(), BLOCK, b * static_cast<off_t>(BLOCK)) != static_cast<ssize_t>(BLOCK))
                return 1;
            seal(buffer.data(), BLOCK, sequence);
        }
        const double read_cpu = (cpu_seconds() - t) / gib;
        t = cpu_seconds();
        int uncached = 0; // read instead, as the sender does
        for (off_t b = 0; b < blocks; ++b)
            if (!view_and_seal(fd, b * static_cast<off_t>(BLOCK), sequence)) {
                ++uncached;
                if (pread(fd, buffer.data(), BLOCK, b * static_cast<off_t>(BLOCK)) != static_cast<ssize_t>(BLOCK))
                    return 1;
                seal(buffer.data(), BLOCK, sequence);
            }
        const double view_cpu = (cpu_seconds() - t) / gib;
        ratios.push_back(view_cpu / read_cpu);
        std::printf("round %d  read %.3f  view %.3f  CPU s/GiB  view/read %.3f  (blocks not all cached: %d of %lld)\n",
                    round, read_cpu, view_cpu, ratios.back(), uncached, static_cast<long long>(blocks));
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median view/read %.3f over %d rounds of %.2f GiB\n", ratios[ratios.size() / 2], rounds, gib);
    return 0;
}
