/*
 * Creates the service's SQLite tables and one index from a single script, inside one transaction
 * that is committed at the end. Most tables hang off users, and their rows are meant to go when
 * the user's row is deleted.
 */
#include "schema.h"

namespace velmora::devservice {

// In one write transaction taken up front: statement by statement, a second process creating
// the schema at the same moment could be refused at once rather than wait its turn.
void createSchema(Db& db) {
  Db::Transaction tx(db);
  // IF NOT EXISTS leaves an existing table as it is, so editing a column here does not alter a
  // database that already has that table. SQLite allows many NULLs in a UNIQUE column, so users
  // without an email do not collide. Deleting a device keeps its tokens and clears their
  // device_id. The composite keys set the limits: one trial and one non-trial membership for a
  // user and group, one check-in for a user and day, one lottery entry for a user, activity and
  // cycle.
  db.execScript(R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  email TEXT UNIQUE,
  pwd_hash TEXT,
  is_guest INTEGER NOT NULL,
  guest_device TEXT,
  invite_code TEXT NOT NULL,
  welfare_claimed INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS users_guest_device ON users(guest_device);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_key TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  last_seen_at INTEGER NOT NULL,
  report TEXT,
  UNIQUE(user_id, device_key)
);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id INTEGER REFERENCES devices(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS email_codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  failed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS memberships (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  group_id INTEGER NOT NULL,
  trial INTEGER NOT NULL,
  expire_at INTEGER NOT NULL,
  is_forever INTEGER NOT NULL DEFAULT 0,
  UNIQUE(user_id, group_id, trial)
);
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  package_id INTEGER NOT NULL,
  group_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  price TEXT NOT NULL,
  days INTEGER NOT NULL,
  channel_id TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  paid_at INTEGER
);
CREATE TABLE IF NOT EXISTS bulletin_reads (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  bulletin_id INTEGER NOT NULL,
  PRIMARY KEY(user_id, bulletin_id)
);
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type INTEGER NOT NULL,
  content TEXT NOT NULL,
  img_url TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  reply TEXT,
  replied_at INTEGER
);
CREATE TABLE IF NOT EXISTS checkins (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  day TEXT NOT NULL,
  PRIMARY KEY(user_id, day)
);
CREATE TABLE IF NOT EXISTS lottery_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  activity_id INTEGER NOT NULL,
  activity_name TEXT NOT NULL,
  cycle INTEGER NOT NULL,
  cycle_start INTEGER NOT NULL,
  cycle_end INTEGER NOT NULL,
  won INTEGER NOT NULL,
  reward_minutes INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(user_id, activity_id, cycle)
);
)sql");
  // Reached only when the whole script ran without throwing, so a failed statement means nothing
  // is committed here.
  tx.commit();
}

}  // namespace velmora::devservice
