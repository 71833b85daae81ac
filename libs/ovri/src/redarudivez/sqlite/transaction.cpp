/*
 * Runs body on one leased connection between BEGIN IMMEDIATE and COMMIT, and returns the first
 * error after a rollback. The body must use the connection it is given, since work on another one
 * is outside the transaction.
 */
#include "ovri/redarudivez/sqlite/transaction.h"

namespace ovri::redarudivez::sqlite {

common::Result<void> in_transaction(Pool& pool, std::string_view context,
                                    const std::function<common::Result<void>(Connection&)>& body) {
  auto lease = pool.acquire();
  if (!lease) return common::fail(common::with_context(context, lease.error()));
  Connection& conn = **lease;
  // IMMEDIATE takes the write lock now, so a busy database fails before body has run.
  if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return common::fail(common::with_context(context, r.error()));
  auto done = body(conn);
  if (done) {
    if (auto r = conn.execute("COMMIT"); !r) done = common::fail(common::with_context(context, r.error()));
  }
  // A failed statement or COMMIT may leave the transaction open.
  if (!done && conn.in_transaction()) (void)conn.execute("ROLLBACK");
  return done;
}

}  // namespace ovri::redarudivez::sqlite
