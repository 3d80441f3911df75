#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <stdexcept>
#include <type_traits>

namespace brisvane {

// Runs `work` on a fresh connection to `path` inside one transaction: committed when it returns, rolled back when
// it throws. Each store opens one short connection per operation and relies on the database's own locking;
// `busy_timeout_ms` is how long a locked database is waited for.
template <class Work> auto in_transaction(const std::filesystem::path& path, int busy_timeout_ms, Work&& work) {
    if (path.empty()) throw std::runtime_error("no database path");
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_ms);
    SQLite::Transaction tx(db);
    if constexpr (std::is_void_v<decltype(work(db))>) {
        work(db);
        tx.commit();
    } else {
        auto result = work(db);
        tx.commit();
        return result;
    }
}

} // namespace brisvane
