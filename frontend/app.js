// Placeholder page: shows that the bridge to the application answers.
(() => {
  "use strict";

  const statusLine = document.getElementById("bridge-status");

  function show(state, text) {
    statusLine.dataset.state = state;
    statusLine.textContent = text;
  }

  function bridge() {
    return window.webkit?.messageHandlers?.tolvaren ?? null;
  }

  async function invoke(cmd, args = {}) {
    const answer = await bridge().postMessage({ cmd, args: JSON.stringify(args) });
    return typeof answer === "string" ? JSON.parse(answer) : answer;
  }

  async function checkBridge() {
    if (!bridge()) {
      show("error", "Not running inside the Tolvaren window: no connection to the application.");
      return;
    }
    try {
      const settings = await invoke("settings_get_all");
      const count = Object.keys(settings ?? {}).length;
      show("ok", `Connected to the application (${count} stored ${count === 1 ? "setting" : "settings"}).`);
    } catch (error) {
      show("error", `The application did not answer: ${error?.message ?? error}`);
    }
  }

  checkBridge();
})();
