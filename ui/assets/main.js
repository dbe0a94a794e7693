// The page's root: error handling, the frame around every screen, the launch mode, and the panel.

import { bridge } from "./bridge.js";
import { h, render } from "./dom.js";
import { createPanel } from "./panel.js";
import { reportedHeight } from "./rules.js";
import { startSelfUpdate } from "./self-update.js";
import { frame, loading, panelScreen, personalNotice, placeholder } from "./view.js";

const root = document.getElementById("root");
const ignore = () => {};
let crashed = false;
let stopHeight = () => {};

// An uncaught error or an unhandled rejection replaces the whole page with the error, as text.
function showFailure(text) {
  crashed = true;
  stopHeight();
  const block = document.createElement("pre");
  block.className = "failure";
  block.textContent = text;
  root.replaceChildren(block);
  bridge.invoke("tray_set_panel_height", { height: reportedHeight(block.getBoundingClientRect().height) }).catch(ignore);
}

window.addEventListener("error", (event) => {
  showFailure(event.error != null ? String(event.error) : String(event.message));
});
window.addEventListener("unhandledrejection", (event) => {
  showFailure(String(event.reason));
});

// Appearance: the class "dark" exactly while the system prefers a dark colour scheme.
const darkQuery = window.matchMedia("(prefers-color-scheme: dark)");
const followScheme = () => document.documentElement.classList.toggle("dark", darkQuery.matches);
followScheme();
darkQuery.addEventListener("change", followScheme);

// Escape anywhere hides the panel.
document.addEventListener(
  "keydown",
  (event) => {
    if (event.key === "Escape") bridge.invoke("tray_hide_panel").catch(ignore);
  },
  true,
);

let launchMode = null;
let panel = null;
const ui = { failedLogos: new Set(), codeFormShown: false };
let firstScreenReported = false;

const actions = {
  openDownload: (url) => bridge.invoke("open_external", { url }).catch(ignore),
  quit: () => bridge.invoke("tray_quit").catch(ignore),
  logoFailed: (url) => {
    ui.failedLogos.add(url);
    draw();
  },
};

// Once the first screen that is not a waiting one has been painted (the frame after it was drawn),
// the shell is told, which notes when the user could first see the panel.
function reportFirstScreen() {
  if (firstScreenReported) return;
  firstScreenReported = true;
  requestAnimationFrame(() => setTimeout(() => bridge.reportFirstScreen().catch(ignore), 0));
}

function draw() {
  if (crashed) return;
  let content;
  let waiting = false;
  if (launchMode == null) {
    content = placeholder();
    waiting = true;
  } else if (launchMode.mode === "personalUnsupported") content = personalNotice(launchMode, actions);
  else if (panel == null) {
    content = loading();
    waiting = true;
  } else {
    waiting = panel.state.data.phase !== "signedOut" && panel.state.data.phase !== "signedIn";
    const wasShown = ui.codeFormShown;
    content = panelScreen(panel.state, { ...panel.actions, ...actions }, ui);
    // The organisation-code form opens empty.
    if (ui.codeFormShown && !wasShown && panel.state.codeText !== "") {
      panel.actions.setCodeText("");
      content = panelScreen(panel.state, { ...panel.actions, ...actions }, ui);
    }
  }
  render(root, frame(content));
  if (!waiting) reportFirstScreen();
}

function watchHeight() {
  const frameElement = root.querySelector(".frame");
  let last = null;
  const observer = new ResizeObserver(() => {
    const height = reportedHeight(frameElement.getBoundingClientRect().height);
    if (height === last) return;
    last = height;
    bridge.invoke("tray_set_panel_height", { height }).catch(ignore);
  });
  observer.observe(frameElement);
  stopHeight = () => observer.disconnect();
}

function focusSource(callback) {
  window.addEventListener("focus", callback);
  return () => window.removeEventListener("focus", callback);
}

async function start() {
  draw();
  watchHeight();
  const stopUpdate = startSelfUpdate(bridge);
  let mode;
  try {
    mode = await bridge.invoke("tray_get_launch_mode");
  } catch {
    mode = null;
  }
  launchMode =
    mode != null && mode.mode === "personalUnsupported"
      ? { mode: "personalUnsupported", downloadUrl: mode.downloadUrl }
      : { mode: "tray" };
  if (launchMode.mode === "tray") {
    panel = createPanel({ bridge, focus: focusSource, onChange: draw });
    panel.start();
  }
  draw();
  window.addEventListener("pagehide", () => {
    stopUpdate();
    if (panel != null) panel.stop();
  });
}

start();
