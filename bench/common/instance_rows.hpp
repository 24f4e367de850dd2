#pragma once
// Instance rows in the service's state database, read as another process reads it (0 while the
// database cannot be read yet).

#include <cstdint>
#include <filesystem>

#include "dravlin/database/database.hpp"

namespace dravlin::bench {

inline int64_t instance_rows(const std::filesystem::path& db_path) {
    auto conn = database::Database::open_read_only(db_path);
    if (!conn) return 0;
    auto r = database::guarded([&] { return conn->connection().prepare("SELECT COUNT(*) FROM instances").query_i64(); });
    return r ? *r : 0;
}

}  // namespace dravlin::bench
