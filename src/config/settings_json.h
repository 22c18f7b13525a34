// Field tables of the settings records for the strict reader (json/record.h). Areas that embed a
// settings record in a record of their own can use them through json::Codec<AiSettings> etc.
#pragma once

#include "config/settings.h"
#include "json/record.h"

namespace zirv {

const json::RecordTable<Settings>& json_record(json::Tag<Settings>);
const json::RecordTable<AiSettings>& json_record(json::Tag<AiSettings>);
const json::RecordTable<AiPreset>& json_record(json::Tag<AiPreset>);
const json::RecordTable<Replacement>& json_record(json::Tag<Replacement>);

}  // namespace zirv
