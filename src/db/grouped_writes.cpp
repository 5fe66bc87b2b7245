#include "db/grouped_writes.hpp"

#include <exception>

#include "db/sqlite.hpp"

namespace marlix::db {

bool GroupedWrites::queue(Write write, Done done) {
  const std::lock_guard lock(mutex_);
  queued_.emplace_back(std::move(write), std::move(done));
  if (committing_) return false;
  committing_ = true;
  return true;
}

void GroupedWrites::commit_queued(const SharedConnection& connection, const DatabasePath& path) {
  for (;;) {
    std::vector<std::pair<Write, Done>> group;
    {
      const std::lock_guard lock(mutex_);
      if (queued_.empty()) {
        committing_ = false;
        return;
      }
      group.swap(queued_);
    }
    std::vector<Status> written(group.size(), ok());
    Status committed = ok();
    try {
      committed = connection.use(path, [&group, &written](StatementCache& db) -> Status {
        auto transaction = db.begin_immediate();
        if (!transaction) return fail(std::move(transaction.error()));
        for (std::size_t i = 0; i < group.size(); ++i) written[i] = group[i].first(db);
        return transaction->commit();
      });
    } catch (const std::exception& e) {
      // Rolled back by the transaction's end: no write of the group is stored, and every writer hears so.
      committed = fail(std::string("写入数据库失败: ") + e.what());
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      try {
        group[i].second(committed ? std::move(written[i]) : committed);
      } catch (...) {
        // One writer that cannot be told must not keep the others from hearing, nor the queue from being committed.
      }
    }
  }
}

}  // namespace marlix::db
