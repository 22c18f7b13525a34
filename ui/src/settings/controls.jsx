// Building blocks of the settings panel. Choices (selects, switches, radio buttons) always show
// the stored value: a new choice is handed on and the control is put back at once, so it shows the
// choice only after the owner's record holds it. Text fields keep what the user types and hand it
// on when they lose the focus with a text that differs from the stored one.

import { useLayoutEffect, useState } from "preact/hooks";
import { shown_value } from "./options.js";

/** A labelled settings row: label and optional note on the left, the control on the right. */
export function FieldRow({ label, note, children }) {
  return (
    <div class="field">
      <div>
        <span class="field-label">{label}</span>
        {note ? <span class="field-note">{note}</span> : null}
      </div>
      {children}
    </div>
  );
}

/** The on/off switch; `onChange` gets the new value. */
export function Switch({ checked, onChange, disabled, label }) {
  const on = checked === true;
  return (
    <label class="switch">
      <input
        type="checkbox"
        checked={on}
        disabled={disabled}
        aria-label={label}
        onChange={(e) => {
          const want = e.currentTarget.checked;
          e.currentTarget.checked = on;
          onChange(want);
        }}
      />
      <span class="track" />
    </label>
  );
}

/** A select over `options` ({value, label}) showing `value`, or the first option when absent. */
export function Choice({ options, value, onChoose, label }) {
  const shown = shown_value(options, value);
  return (
    <select
      value={shown}
      aria-label={label}
      onChange={(e) => {
        const want = e.currentTarget.value;
        e.currentTarget.value = shown;
        onChoose(want);
      }}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

/** A full-width label naming the field with `id`, with an optional note. */
export function FormLabel({ id, label, note }) {
  return (
    <label class="form-label" for={id}>
      {label}
      {note ? <span class="field-note">{note}</span> : null}
    </label>
  );
}

/**
 * A text field (`multiline` for a text area) that starts with the stored `value`, takes it up
 * again whenever the stored value changes, and calls `onCommit` with its text when it loses the
 * focus holding something other than the stored value.
 */
export function TextField({ value, onCommit, multiline = false, ...rest }) {
  const stored = typeof value === "string" ? value : "";
  const [draft, setDraft] = useState(stored);
  // Taken up in the same commit, so no frame shows an old row's text after a removal.
  useLayoutEffect(() => setDraft(stored), [stored]);
  const props = {
    ...rest,
    value: draft,
    onInput: (e) => setDraft(e.currentTarget.value),
    onBlur: (e) => {
      const text = e.currentTarget.value;
      if (text !== stored) onCommit(text);
    },
  };
  return multiline ? <textarea {...props} /> : <input {...props} />;
}
