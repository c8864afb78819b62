/*
 * Keeps a key ring in a shared anonymous mapping that forked processes inherit. create() records
 * its process id, and rotate(), wipe() and the destructor compare it with the caller's before they
 * write. Readers copy the whole key set out of the ring and cleanse that copy, even when they want
 * only a number.
 */
#include "tls/shared_keys.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tls {

std::unique_ptr<SharedKeyStore> SharedKeyStore::create(double period, double now,
                                                       std::string *error) {
    // Written this way round so that NaN is refused too.
    if (!(period > 0.0)) {
        *error = "the ticket key period must be above 0";
        return nullptr;
    }
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t length = page > 0 && static_cast<std::size_t>(page) >= sizeof(KeyRing)
                                   ? static_cast<std::size_t>(page)
                                   : sizeof(KeyRing);
    void *pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        *error = std::string("cannot map the ticket keys: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<SharedKeyStore> store(new SharedKeyStore());
    store->pages_ = pages;
    store->length_ = length;
    store->period_ = period;
    // Set before the first key is made, so that the destructor wipes and unmaps if rotate_ring()
    // fails.
    store->owner_ = getpid();
    // Best effort: a kernel without them still keeps the pages anonymous.
    (void)madvise(pages, length, MADV_DONTDUMP);
    store->locked_ = mlock(pages, length) == 0;
    store->ring_ = new (pages) KeyRing();
    if (!rotate_ring(store->ring_, period, now)) {
        *error = "cannot make a session ticket key (no randomness)";
        return nullptr;
    }
    return store;
}

SharedKeyStore::~SharedKeyStore() {
    if (pages_ == nullptr) {
        return;
    }
    // A forked child has its own store object but shares the pages: wiping there would take the
    // keys from the other processes.
    if (owned()) {
        ring_->wipe();
        OPENSSL_cleanse(pages_, length_);
    }
    if (locked_) {
        (void)munlock(pages_, length_);
    }
    (void)munmap(pages_, length_);
}

bool SharedKeyStore::owned() const { return getpid() == owner_; }

std::uint64_t SharedKeyStore::generation() const {
    KeySet set;
    const std::uint64_t generation = ring_->load(&set) ? set.generation : 0;
    OPENSSL_cleanse(&set, sizeof set);
    return generation;
}

bool SharedKeyStore::rotate(double now) { return owned() && rotate_ring(ring_, period_, now); }

double SharedKeyStore::rotate_if_due(double now) {
    KeySet set;
    const bool read = ring_->load(&set);
    const double made = set.current_made;
    const bool wiped = read && set.generation == 0;
    OPENSSL_cleanse(&set, sizeof set);
    if (wiped) {
        return period_;  // nothing to rotate any more
    }
    // With a period of 3600 and a key made at 1000, a call at 2500 returns 2100; at 4600 the key
    // is due.
    if (read && now - made < period_) {
        return period_ - (now - made);
    }
    // A ring that could not be read counts as due.
    return rotate(now) ? period_ : 0.0;
}

void SharedKeyStore::wipe() {
    if (owned()) {
        ring_->wipe();
    }
}

}  // namespace tls
