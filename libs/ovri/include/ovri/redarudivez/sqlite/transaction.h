#pragma once
// One change of the store made of several statements, all or nothing. The
// body runs on one borrowed connection between BEGIN IMMEDIATE and COMMIT; a
// body that fails, a COMMIT that fails, and a process that dies anywhere in
// between leave the store as it was before BEGIN.
//
//   auto done = in_transaction(pool, "DB error: ", [&](Connection& conn) -> common::Result<void> {
//     if (auto r = conn.execute("DELETE ..."); !r) return common::fail(common::with_context("Failed to ...: ",
//     r.error())); return conn.execute("UPDATE ...");
//   });

#include <functional>
#include <string_view>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/pool.h"

namespace ovri::redarudivez::sqlite {

// The body's error comes back as it is; a failure to borrow the connection,
// to BEGIN or to COMMIT as the database's own error with `context` put
// before its text.
common::Result<void> in_transaction(Pool& pool, std::string_view context,
                                    const std::function<common::Result<void>(Connection&)>& body);

}  // namespace ovri::redarudivez::sqlite
