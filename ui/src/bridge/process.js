// The framework's process-control interface. Loaded on demand after an update is installed.

export function make_process(call) {
  return { restart: () => call("plugin:process|restart", {}) };
}
