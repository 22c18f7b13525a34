// The framework's updater interface. Loaded on demand: only the update box of the account tab
// needs it.

export function make_updater(call, runtime) {
  return {
    /** Resolves to null when there is no update, else the update record (`version`, `rid`, ...). */
    check: () => call("plugin:updater|check", {}).then((u) => u ?? null),
    /**
     * Downloads and installs `update`. Progress arrives on a channel whose messages the page does
     * not read; the channel's callback is dropped when the call ends.
     */
    download_and_install(update) {
      const rt = runtime();
      const channel = rt.transformCallback(() => {});
      const done = () => rt.unregisterCallback(channel);
      return call("plugin:updater|download_and_install", { rid: update.rid, onEvent: channel }).then(
        (v) => {
          done();
          return v;
        },
        (e) => {
          done();
          throw e;
        },
      );
    },
  };
}
