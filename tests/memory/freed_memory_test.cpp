// No block of memory given back by the credential code holds a private key: every block freed
// while the check is armed (by operator delete, and by OpenSSL, whose allocator this test installs
// first thing) is copied aside, and the copies are searched for a line of the key's PEM body (in
// both) and for a run of its private bytes (in ours: OpenSSL's own key decoding gives back
// intermediate copies of the private number unwiped, which is out of our hands). A reallocation is
// treated as a move, the old block freed, as it may be.

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/file.hpp"
#include "sink/cloud/pem.hpp"
#include "sink/cloud/renew/exchange.hpp"
#include "sink/cloud/renew/persist.hpp"
#include "sink/cloud/tls.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace {

// What was freed while armed, one record for our code (operator delete) and one for OpenSSL's.
struct Freed {
    static constexpr std::size_t size = 128u << 20;
    char* bytes = nullptr;
    std::atomic<std::size_t> used{0};
    std::string_view view() const { return {bytes, std::min(used.load(), size)}; }
};
Freed ours, openssl;
std::atomic<bool> armed{false};
std::atomic<bool> overflowed{false};

void record(Freed& freed, void* block) {
    if (block == nullptr || !armed.load(std::memory_order_relaxed)) return;
    std::size_t size = malloc_usable_size(block);
    std::size_t at = freed.used.fetch_add(size);
    if (at + size > Freed::size) {
        overflowed = true;
        return;
    }
    std::memcpy(freed.bytes + at, block, size);
}

void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void give_back(Freed& freed, void* block) noexcept {
    record(freed, block);
    std::free(block);
}

void* openssl_malloc(std::size_t size, const char*, int) { return std::malloc(size == 0 ? 1 : size); }
void* openssl_realloc(void* block, std::size_t size, const char*, int) {
    if (block == nullptr) return std::malloc(size == 0 ? 1 : size);
    void* moved = std::malloc(size == 0 ? 1 : size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    give_back(openssl, block);
    return moved;
}
void openssl_free(void* block, const char*, int) { give_back(openssl, block); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { give_back(ours, block); }
void operator delete[](void* block) noexcept { give_back(ours, block); }
void operator delete(void* block, std::size_t) noexcept { give_back(ours, block); }
void operator delete[](void* block, std::size_t) noexcept { give_back(ours, block); }

namespace tarvane_embed::sink::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What identifies a key in memory: one line of its PEM body and 16 of its private bytes.
struct KeyMarks {
    std::string pem_line;
    std::string private_bytes;
};

KeyMarks marks_of(std::string_view pem) {
    KeyMarks marks;
    auto body = pem.find('\n') + 1;
    marks.pem_line = std::string(pem.substr(body, 64));
    for (auto& section : pem_sections(pem)) {
        if (!section.der || section.label.find("PRIVATE KEY") == std::string::npos) continue;
        std::string der(section.der->begin(), section.der->end());
        // The private scalar is the first 32-byte OCTET STRING (SEC1, alone or inside PKCS#8).
        auto at = der.find(std::string("\x04\x20", 2));
        if (at != std::string::npos && at + 2 + 16 <= der.size()) marks.private_bytes = der.substr(at + 2, 16);
    }
    return marks;
}

class FreedMemoryTest : public ::testing::Test {
protected:
    static void arm() {
        ours.used = 0;
        openssl.used = 0;
        overflowed = false;
        armed = true;
    }

    // Which marks of `key` the blocks freed since arm() held.
    static ::testing::AssertionResult nothing_freed_held(const KeyMarks& key) {
        armed = false;
        if (overflowed) return ::testing::AssertionFailure() << "more freed than the record holds";
        ::testing::AssertionResult result = ::testing::AssertionSuccess();
        if (ours.view().find(key.pem_line) != std::string_view::npos ||
            openssl.view().find(key.pem_line) != std::string_view::npos) {
            result = ::testing::AssertionFailure() << "a freed block held the key's PEM text";
        }
        if (ours.view().find(key.private_bytes) != std::string_view::npos) {
            result = ::testing::AssertionFailure() << "a block we freed held the key's private bytes";
        }
        return result;
    }

    // Runs `work` armed, then says which marks of `key` any freed block held.
    template <typename Work>
    static ::testing::AssertionResult leaves_no_copy(const KeyMarks& key, Work&& work) {
        arm();
        work();
        return nothing_freed_held(key);
    }

    std::string slurp(const fs::path& path) { return *read_file(path); }

    config::CloudConfig files(const fs::path& key, const fs::path& cert, const fs::path& ca) const {
        config::CloudConfig c;
        c.host = "127.0.0.1";
        c.client_key = key.string();
        c.client_cert = cert.string();
        c.ca_cert = ca.string();
        return c;
    }

    testing::TestPki pki_;
    testing::TempDir dir_;
};

TEST_F(FreedMemoryTest, LoadingTheCredentialsLeavesNoCopyOfTheKey) {
    const std::string key = slurp(pki_.client_key());
    const KeyMarks marks = marks_of(key);
    ASSERT_FALSE(marks.private_bytes.empty());
    dir_.write("device.pem", key + slurp(pki_.client_cert()));
    const auto separate = files(pki_.client_key(), pki_.client_cert(), pki_.ca_cert());
    const auto combined = files(dir_ / "device.pem", dir_ / "device.pem", pki_.ca_cert());
    for (const auto& cloud : {separate, combined}) {
        EXPECT_TRUE(leaves_no_copy(marks, [&] {
            auto tls = build_tls_config(cloud);
            ASSERT_TRUE(tls) << tls.error().full_text();
        })) << cloud.client_key;
    }
}

TEST_F(FreedMemoryTest, ARenewalLeavesNoCopyOfEitherKey) {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    pki_.issue_client("renewed", now - 1h, now + 24h);
    const std::string old_key = slurp(pki_.client_key()), new_key = slurp(pki_.key_of("renewed"));
    renew::RenewResponse answer;
    answer.cert = slurp(pki_.dir() / "renewed.pem");
    answer.ca_chain = {slurp(pki_.ca_cert())};
    for (auto& section : pem_sections(slurp(pki_.server_cert()))) {
        if (section.label == "CERTIFICATE") answer.server_chain.emplace_back(section.der->begin(), section.der->end());
    }
    dir_.write("client.key", old_key);
    dir_.write("client.pem", slurp(pki_.client_cert()));
    dir_.write("device.pem", old_key + slurp(pki_.client_cert()));
    dir_.write("ca.pem", slurp(pki_.ca_cert()));
    const auto separate = files(dir_ / "client.key", dir_ / "client.pem", dir_ / "ca.pem");
    // Key and certificate in one file: the write is the key with the certificate appended.
    const auto combined = files(dir_ / "device.pem", dir_ / "device.pem", dir_ / "ca.pem");
    for (const auto& cloud : {separate, combined}) {
        for (const auto& marks : {marks_of(new_key), marks_of(old_key)}) {
            EXPECT_TRUE(leaves_no_copy(marks, [&] {
                auto done = renew::persist_renewal(cloud, new_key, answer);
                ASSERT_TRUE(done) << done.error().full_text();
                auto tls = build_tls_config(cloud);
                ASSERT_TRUE(tls) << tls.error().full_text();
            })) << cloud.client_key;
        }
    }
}

TEST_F(FreedMemoryTest, AGeneratedKeyLeavesNoCopyBehind) {
    // The key is known only once made: everything freed while it is made and dropped is kept and
    // searched afterwards.
    std::optional<KeyMarks> marks;
    arm();
    {
        auto csr = renew::generate_csr(*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"));
        armed = false;
        ASSERT_TRUE(csr);
        marks = marks_of(csr->private_key_pem);
        armed = true;
    }
    ASSERT_FALSE(marks->private_bytes.empty());
    EXPECT_TRUE(nothing_freed_held(*marks));
}

}  // namespace
}  // namespace tarvane_embed::sink::cloud

int main(int argc, char** argv) {
    // Before anything of OpenSSL allocates.
    if (CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) != 1) return 2;
    for (Freed* freed : {&ours, &openssl}) {
        void* bytes = ::mmap(nullptr, Freed::size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (bytes == MAP_FAILED) return 2;
        freed->bytes = static_cast<char*>(bytes);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
