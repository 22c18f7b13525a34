// Bodies of the page's two settings commands. The dispatcher decodes the arguments and turns the
// results into replies (get_settings: settings_json of the record; update_settings: null or the
// error text).
#pragma once

#include "config/settings.h"
#include "config/shared_settings.h"
#include "util/events.h"
#include "util/result.h"

namespace zirv {

// A copy of the current record (api_key plain), taken under the settings lock.
Settings get_settings(SharedSettings& shared);

// Saves `next` and makes it the current record: under the settings lock it saves the file, brings
// the login start in line with launch_at_login and replaces the record; after the lock is
// released it sends one "settings-changed" with the new record. On a failed save nothing else
// happens and the save's error text is returned. When launch_at_login changes and the login start
// cannot be changed accordingly, the file is saved back to the current record, nothing else
// changes, and the failure's text ("autostart: 変更に失敗 " and the cause) is returned.
// `key_given`: the page's record held `ai.api_key`. A record without it resets the key to its
// default, the empty text, also where the file holds one that could not be read.
Status update_settings(SharedSettings& shared, EventSink& events, Settings next, bool key_given = true);

}  // namespace zirv
