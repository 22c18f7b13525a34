// The per-user application folder and the settings file in it.
#pragma once

#include <filesystem>
#include <string>

#include "config/settings.h"
#include "util/result.h"

namespace zirv {

// USERPROFILE, else HOME (each when set and valid UTF-8, even if empty), else ".", joined with
// ".zirv". Only computes the path.
std::filesystem::path app_dir();

// app_dir() / "settings.json".
std::filesystem::path settings_path();

// The settings to start with. Never fails: a missing, unreadable or damaged file gives the
// defaults. Nothing is written back to the file.
Settings load_settings();

// The same in two steps, so that start-up can hand over to a running instance before it waits on
// the key store: the record with an empty api_key (nothing asks the key store), then the key the
// file held, read once (protected keys through the key store, within its bound). Until it is
// read, a save reads it first.
Settings load_settings_without_key();
std::string read_loaded_api_key();

// While the settings file holds an API key that could not be read for want of the key store (and
// the settings in use therefore carry none): the key store's reason. Empty otherwise, and once a
// save has set the key anew.
std::string unreadable_api_key_reason();

// Writes the whole record, the API key in protected form. The caller holds the settings lock.
// A key the file held that could not be read for want of the key store is written back unchanged
// while the record's key is still the empty text it gave, unless `key_reset`: the save then writes
// the record's key as it is (the empty text needs no key store).
// Errors: "設定ディレクトリ作成失敗: {}", "CryptProtectData が失敗" (file untouched),
// "設定の保存に失敗: {}". The file is replaced whole (written beside it, then renamed) and is
// readable by the user only.
Status save_settings(const Settings& settings, bool key_reset = false);

// The file's text for a record as stored (api_key already in its stored form): two-space pretty
// JSON in declared key order, no final line feed.
std::string settings_file_text(const Settings& stored);

}  // namespace zirv
