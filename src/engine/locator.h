// Where the speech engine and the model files are found under the application folder, which
// models are installed, and how ready the engine is. Everything here only reads the file system,
// and every file-system error counts as absence: nothing fails on a missing or unreadable folder.
//
// Each function comes in two forms: one that takes the application folder (tests, and callers
// that already hold it) and one that uses app_dir().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zirv {

struct EnginePaths {
    std::filesystem::path engine;  // the engine executable
    std::filesystem::path model;   // the model file
};

// Reply of the command setup_status.
struct SetupStatus {
    bool engine_ready = false;
    bool gpu_ready = false;
    bool model_ready = false;
    std::string model;
    std::vector<std::string> installed_models;
};

// One row of the reply of the command model_catalog.
struct ModelEntry {
    std::string name;
    std::string label;
    std::uint32_t size_mb = 0;
    bool installed = false;
};

// The engine executable: bin-cuda before bin; in each, the folder's own file names before its
// direct sub-folders (in code-point order of their names). Only a regular file (links followed)
// counts; a folder, FIFO or device under an engine's name is passed over. Nothing when none exists.
std::optional<std::filesystem::path> find_engine(const std::filesystem::path& app_dir);
std::optional<std::filesystem::path> find_engine();

// The engine and the model file of `model`, or "whisper-cli が見つかりません（{} に配置）" /
// "モデルが見つかりません: {}". The engine is looked for first.
Result<EnginePaths> resolve_engine(const std::filesystem::path& app_dir, std::string_view model);
Result<EnginePaths> resolve_engine(std::string_view model);

std::filesystem::path models_dir(const std::filesystem::path& app_dir);
std::filesystem::path models_dir();

// models_dir / "ggml-{model}.bin", the name inserted unchanged. Use model_file_exists to ask
// whether the model is there: a name that could lead out of the models folder never counts.
std::filesystem::path model_path(const std::filesystem::path& app_dir, std::string_view model);
std::filesystem::path model_path(std::string_view model);

// False for names that hold "/", "\" or "..": such a name never names an installed model, so no
// model path ever leaves the models folder.
bool is_safe_model_name(std::string_view model);

// The model's file is a regular file (following links; a folder, FIFO or device is no model) and
// its name is safe.
bool model_file_exists(const std::filesystem::path& app_dir, std::string_view model);

// The names X of the regular files (links followed) "ggml-X.bin" in the models folder, in
// ascending byte order.
std::vector<std::string> installed_models(const std::filesystem::path& app_dir);
std::vector<std::string> installed_models();

// True when a component of the path is "bin-cuda", ASCII letters compared without case.
bool is_cuda_engine(const std::filesystem::path& engine);

// The backend text of diagnostics: "未設定", "GPU (CUDA)" or "CPU", with "（モデル未取得）" appended
// when the model file is missing.
std::string engine_description(const std::filesystem::path& app_dir, std::string_view model);
std::string engine_description(std::string_view model);

// Writes one readiness line: "[whisper] 準備OK  backend=…  bin=…  model=…" to standard output, or
// "[whisper] 準備未完了: {}" to standard error. Body of the thread zirv-whisper-check.
void check_whisper(const std::filesystem::path& app_dir, std::string_view model);
void check_whisper(std::string_view model);

// Command bodies; `model` is the configured model, copied by the caller under the settings lock.
SetupStatus setup_status(const std::filesystem::path& app_dir, std::string_view model);
SetupStatus setup_status(std::string_view model);
std::vector<ModelEntry> model_catalog(const std::filesystem::path& app_dir);
std::vector<ModelEntry> model_catalog();

// Compact JSON replies, keys in declared order.
std::string setup_status_json(const SetupStatus& status);
std::string model_catalog_json(const std::vector<ModelEntry>& entries);

}  // namespace zirv
