// A database connection of an application door (the command tool, the
// HTTP API): connect with the settings file's account, run a statement and
// take its rows as whole texts, escape a text with the connection's rules.
//
// Unlike the worker's Db, nothing here retries or waits: an application
// tells its user at once that the database is away.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"

namespace zovezeri::app {

using Table = std::vector<std::vector<std::string>>;

// A connection in utf8mb4 to the settings' database (the first usable host
// of `$dbhost`), with `timeout` seconds for connecting, reading and
// writing; null with the cause in *why.
MYSQL* connect_database(const Config& cfg, unsigned timeout, std::string* why);

// Runs `sql`; its rows (if any) as texts, "" for NULL, each value whole
// with its length. False with the error and the statement's start in *why.
bool query(MYSQL* db, std::string_view sql, Table* out, std::string* why);

// `s` escaped by the connection, to stand between single quotes.
std::string escape(MYSQL* db, std::string_view s);

// Whether the last failure lost the connection (it must be opened again).
bool connection_lost(MYSQL* db);

}  // namespace zovezeri::app
