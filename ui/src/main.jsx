import "./style.css";
import { render } from "preact";
import { MainApp } from "./MainApp.jsx";
import { HudView } from "./hud/HudView.jsx";
import { follow_visibility } from "./page_visibility.js";

// The fragment is read once: the HUD window loads "index.html#hud", everything else is the main
// window, and a later change of the fragment never switches views.
follow_visibility();
const root = document.getElementById("root");
const View = location.hash === "#hud" ? HudView : MainApp;
render(<View />, root);
// Unmounting on the way out stops the listeners and timers of the view.
addEventListener("pagehide", () => render(null, root), { once: true });
