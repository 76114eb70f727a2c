/*
 * Hands out connection slots under one mutex: get marks a free slot busy, preferring one that
 * already holds an open connection, and waits on the condition variable while all are busy. The
 * connection is opened outside the lock and stored under it. Destroying a Lease frees its slot and
 * wakes one waiter; check_lost closes a lost connection and empties its slot, so the next get
 * there reconnects.
 */
#include "api/db_pool.h"

#include <optional>

#include "app/sql.h"

namespace zovezeri::api {

DbPool::DbPool(const Config& cfg, size_t size)
    : cfg_(cfg), conns_(size, nullptr), busy_(size, false) {}

DbPool::~DbPool() {
  for (MYSQL* c : conns_)
    if (c != nullptr) mysql_close(c);
}

std::optional<DbPool::Lease> DbPool::get(std::string* why) {
  size_t slot = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // A slot with an open connection first, then any free one.
      size_t free_slot = busy_.size();
      for (size_t i = 0; i < busy_.size(); ++i) {
        if (busy_[i]) continue;
        if (conns_[i] != nullptr) {
          free_slot = i;
          break;
        }
        if (free_slot == busy_.size()) free_slot = i;
      }
      if (free_slot < busy_.size()) {
        slot = free_slot;
        busy_[slot] = true;
        break;
      }
      cv_.wait(lock);
    }
  }
  Lease lease(this, slot);
  if (lease.db() == nullptr) {
    // Connecting takes time: without the lock, and the slot written under it.
    MYSQL* c = app::connect_database(cfg_, static_cast<unsigned>(cfg_.dbtimeout), why);
    // Returning drops `lease`, whose destructor frees the slot and wakes a waiter.
    if (c == nullptr) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    conns_[slot] = c;
  }
  return lease;
}

void DbPool::Lease::check_lost() {
  MYSQL* c = db();
  if (c == nullptr || !app::connection_lost(c)) return;
  mysql_close(c);
  std::lock_guard<std::mutex> lock(pool_->mu_);
  pool_->conns_[slot_] = nullptr;
}

DbPool::Lease::~Lease() {
  if (pool_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(pool_->mu_);
    pool_->busy_[slot_] = false;
  }
  pool_->cv_.notify_one();
}

}  // namespace zovezeri::api
