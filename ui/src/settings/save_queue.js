// Saves of the settings panel, one at a time. Each change is merged into the newest record (the
// last one saved, or the shell's record when nothing was saved since it arrived) at the moment its
// turn comes, so two quick changes never lose one: the second is merged into the record that
// already holds the first. A failed save leaves the newest record as it was.

/**
 * `send(record)` saves a whole record (rejects with the error on failure); `adopt(record)` hands a
 * saved record to its owner; `done(ok, error)` runs after every save.
 */
export function make_save_queue({ send, adopt, done }) {
  let newest = null;
  let last_base;
  const own = new WeakSet();
  let tail = Promise.resolve();

  const quietly = (fn, ...args) => {
    try {
      fn?.(...args);
    } catch (e) {
      console.error(e);
    }
  };

  async function run(change) {
    if (!newest) return false;
    let merged;
    try {
      const fields = typeof change === "function" ? change(newest) : change;
      merged = { ...newest, ...fields };
      await send(merged);
    } catch (e) {
      quietly(done, false, e);
      return false;
    }
    own.add(merged);
    newest = merged;
    quietly(adopt, merged);
    quietly(done, true);
    return true;
  }

  return {
    /**
     * The record its owner holds now. A record this queue saved itself is no news (a later save
     * may already have gone past it); any other new record replaces the newest one.
     */
    base(record) {
      if (record === last_base) return;
      last_base = record;
      if (record && !own.has(record)) newest = record;
    },
    /** The record the next change will be merged into. */
    newest: () => newest,
    /**
     * Queues a change: an object of top-level fields, or a function from the newest record to
     * such an object. Resolves to whether its save succeeded.
     */
    save(change) {
      const p = tail.then(() => run(change));
      tail = p;
      return p;
    },
    /** Resolves once every save queued so far has ended. */
    idle: () => tail.then(() => undefined),
  };
}
