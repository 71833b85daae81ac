#pragma once
// The encrypted database's connection pool, for code that only passes it on.

namespace ovri::redarudivez::sqlite {
class Pool;
}  // namespace ovri::redarudivez::sqlite
