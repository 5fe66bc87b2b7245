/*
 * Lends prepared statements from a map keyed by their text, and starts transactions from two more
 * kept beside it. A text whose entry is already lent gets a fresh statement that its handle owns.
 * Map nodes never move, so a handle's pointers survive later insertions.
 */
#include "db/statement_cache.hpp"

namespace marlix::db {

CachedStatement::~CachedStatement() {
  if (lent_) {
    lent_->reset();
    *in_use_ = false;
  }
}

Result<Transaction> StatementCache::begin_immediate() {
  for (auto [slot, sql] : {std::pair{&begin_immediate_, "BEGIN IMMEDIATE"}, std::pair{&commit_, "COMMIT"}}) {
    if (*slot) continue;
    // COMMIT is compiled before BEGIN runs, so a failure here leaves no transaction open.
    auto prepared = Statement::prepare(connection_, sql);
    if (!prepared) return fail(std::move(prepared.error()));
    slot->emplace(std::move(*prepared));
  }
  const Status begun = begin_immediate_->run();
  // Reset even after a failed BEGIN, so that the next call can run it again.
  begin_immediate_->reset();
  if (!begun) return fail(begun.error());
  return Transaction(&connection_, &*commit_);
}

Result<CachedStatement> StatementCache::statement(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    auto prepared = Statement::prepare(connection_, sql);
    if (!prepared) return fail(std::move(prepared.error()));
    it = statements_.emplace(std::string(sql), Entry{std::move(*prepared), false}).first;
  } else if (it->second.in_use) {
    auto prepared = Statement::prepare(connection_, sql);
    if (!prepared) return fail(std::move(prepared.error()));
    return CachedStatement(std::move(*prepared));
  }
  it->second.in_use = true;
  return CachedStatement(&it->second.statement, &it->second.in_use);
}

}  // namespace marlix::db
