#pragma once
// What the pool tables and the pool procedures share.
#include <string>

#include "server/core/context.h"

namespace tavix::server {

// Invite codes: 8 letters from an alphabet without look-alikes (no 0, O, 1, I).
inline constexpr const char* kInviteAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kInviteCodeLength = 8;

// An SQL condition: the pool whose id is poolIdSql is public, or callerSql is its creator or member.
std::string poolVisibleTo(const std::string& poolIdSql, const std::string& callerSql);
bool isMember(Connection& c, const std::string& poolId, const std::string& userId);
bool isBlocked(Connection& c, const std::string& poolId, const std::string& userId);
// A code no pool holds yet.
std::string newInviteCode(Connection& c);
// The current time in UTC with microseconds ("2026-01-31T12:00:00.123456Z"), strictly increasing.
std::string preciseNow(Context& ctx);

// discover_pools, join_pool_with_code, owner_remove_pool_member, owner_block_pool_member.
void installPoolProcedures(Context& ctx);

}  // namespace tavix::server
