// A small pool of database connections shared by the HTTP threads. A
// connection is opened when first needed and closed when a statement finds
// it lost; a thread that finds every connection busy waits for one.
//
// Lifetime: the pool outlives every Lease; a Lease gives its connection
// back when destroyed.
#pragma once

#include <mysql.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"

namespace zovezeri::api {

class DbPool {
 public:
  DbPool(const Config& cfg, size_t size);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  class Lease {
   public:
    Lease(DbPool* pool, size_t slot) : pool_(pool), slot_(slot) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), slot_(o.slot_) { o.pool_ = nullptr; }
    Lease(const Lease&) = delete;
    ~Lease();
    // The slot is this lease's alone: its pointer changes only under it.
    MYSQL* db() const {
      std::lock_guard<std::mutex> lock(pool_->mu_);
      return pool_->conns_[slot_];
    }
    // After a failed statement: the connection is closed if it was lost.
    void check_lost();

   private:
    DbPool* pool_;
    size_t slot_;
  };

  // A connection, or none with the cause in *why (the database refused or
  // did not answer within $dbtimeout).
  std::optional<Lease> get(std::string* why);

 private:
  const Config& cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MYSQL*> conns_;
  std::vector<bool> busy_;
};

}  // namespace zovezeri::api
