/*
 * Reads go through a state that is null after a failed construction or a move, so they check for
 * it before locking the mutex that lives inside it. A failed count is not thrown on: it yields 0
 * and leaves its text for lastError().
 */
#include "CatalogueImpl.h"

#include <exception>
#include <new>

namespace tarq {

SampleLibrary::SampleLibrary(std::string databasePath) {
    try {
        impl_ = std::make_unique<Impl>(databasePath);
    } catch (const std::exception&) {
        // Only allocation can fail here; a handle without state reports
        // itself unavailable instead of throwing out of the constructor.
        impl_.reset();
    }
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it.
SampleLibrary::~SampleLibrary() = default;
SampleLibrary::SampleLibrary(SampleLibrary&& other) noexcept = default;
SampleLibrary& SampleLibrary::operator=(SampleLibrary&& other) noexcept = default;

bool SampleLibrary::valid() const { return impl_ && impl_->db.isOpen(); }

std::string SampleLibrary::lastError() const {
    if (!impl_) return "TARQ library is unavailable";
    std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

std::int64_t SampleLibrary::recordCount() const {
    if (!valid()) return 0;
    std::lock_guard lock(impl_->mutex);
    try {
        catalogue::Statement statement(impl_->db.get(), "SELECT count(*) FROM records");
        return statement.step() ? statement.columnInt64(0) : 0;
    } catch (const std::exception& error) {
        impl_->lastError = error.what();
        return 0;
    }
}

} // namespace tarq
