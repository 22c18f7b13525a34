import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import {
  get_settings,
  listen_all,
  on_recording_changed,
  on_status,
  on_transcription,
  setup_status,
  tray_host_present,
} from "./bridge/index.js";
import { make_translator, ui_texts } from "./texts.js";
import { NO_RECORD, apply_theme } from "./theme.js";
import { StatusPill } from "./StatusPill.jsx";
import logo from "./assets/logo.png";

// One file per panel under panels/, exporting a component of the file's name. A panel that is
// not in the build yet shows the loading caption in its place.
const panel_modules = import.meta.glob("./panels/*.jsx", { eager: true });
function panel(name) {
  const m = panel_modules[`./panels/${name}.jsx`];
  return m?.[name] ?? m?.default ?? MissingPanel;
}
function MissingPanel({ t }) {
  return <p class="muted">{t("loading")}</p>;
}

export const TABS = [
  { id: "home", caption: "tab_home", panel: "HomePanel" },
  { id: "settings", caption: "tab_settings", panel: "SettingsPanel" },
  { id: "history", caption: "tab_history", panel: "HistoryPanel" },
  { id: "report", caption: "tab_report", panel: "ReportPanel" },
  { id: "setup", caption: "tab_setup", panel: "SetupPanel" },
  { id: "account", caption: "tab_account", panel: "AccountPanel" },
];

export function MainApp() {
  const [tab, setTab] = useState("home");
  const [recording, setRecording] = useState(false);
  const [settings, setSettings] = useState(null);
  const [lastText, setLastText] = useState("");
  const [status, setStatus] = useState("");

  useEffect(() => {
    setup_status().then(
      (s) => {
        if (!s?.engine_ready || !s?.model_ready) setTab("setup");
      },
      (e) => console.error("setup_status:", e),
    );
    get_settings().then(
      (rec) => setSettings(rec),
      (e) => console.error("get_settings:", e),
    );
    return listen_all([
      [on_recording_changed, (v) => setRecording(v === true)],
      [
        on_transcription,
        (text) => {
          setLastText(typeof text === "string" ? text : "");
          setStatus("");
        },
      ],
      [on_status, (text) => setStatus(typeof text === "string" ? text : "")],
    ]);
  }, []);

  // Whether a tray shows the program's icon, so that closing the window only hides it; null until
  // the back end has said. Asked again whenever the window comes back or takes the focus, since a
  // tray may have come or gone meanwhile; only the latest answer counts.
  const [trayHost, setTrayHost] = useState(null);
  useEffect(() => {
    let latest = 0;
    const ask = () => {
      const mine = ++latest;
      tray_host_present().then(
        (v) => mine === latest && setTrayHost(typeof v === "boolean" ? v : null),
        (e) => console.error("tray_host_present:", e),
      );
    };
    const on_visibility = () => {
      if (document.visibilityState === "visible") ask();
    };
    ask();
    window.addEventListener("focus", ask);
    document.addEventListener("visibilitychange", on_visibility);
    return () => {
      latest = -1;
      window.removeEventListener("focus", ask);
      document.removeEventListener("visibilitychange", on_visibility);
    };
  }, []);

  const theme = settings ? settings.theme : NO_RECORD;
  useEffect(() => {
    const media = globalThis.matchMedia?.("(prefers-color-scheme: dark)") ?? null;
    return apply_theme(document.documentElement, theme, media);
  }, [theme]);

  const ui_language = settings ? settings.ui_language : "ja";
  const t = useMemo(() => make_translator(ui_language), [ui_language]);
  // The document's language is the captions' language: it picks the fonts of the web view for
  // text the captions share between languages (Han characters) and names the page to assistive
  // technology.
  const page_language = Object.hasOwn(ui_texts, ui_language) ? ui_language : "ja";
  useEffect(() => {
    document.documentElement.lang = page_language;
  }, [page_language]);

  const onSaved = useCallback((rec) => setSettings(rec), []);
  const onReady = useCallback(() => setTab("home"), []);

  const current = TABS.find((x) => x.id === tab);
  const Panel = panel(current.panel);
  const props = {
    home: { recording, settings, lastText, status, trayHost, t },
    settings: { settings, t, onSaved },
    history: { t },
    report: { t },
    // The setup panel also hands over the settings record it fetches after a model download.
    setup: { t, onReady, onSaved },
    account: { t },
  }[tab];

  return (
    <div class="app">
      <header class="titlebar">
        <div class="brand">
          <img class="brand-mark" src={logo} alt="" width="26" height="26" />
          <span>ZIRV</span>
        </div>
        <StatusPill recording={recording} t={t} />
      </header>
      <nav class="tabs">
        {TABS.map((x) => (
          <button
            key={x.id}
            type="button"
            class={x.id === tab ? "active" : undefined}
            data-tab={x.id}
            onClick={() => setTab(x.id)}
          >
            {t(x.caption)}
          </button>
        ))}
      </nav>
      <main class="content">
        <Panel key={tab} {...props} />
      </main>
    </div>
  );
}
