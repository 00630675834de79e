import type { Directive } from "vue";

// v-tooltip="text": a small label shown above an element while the pointer
// rests on it or it has the keyboard focus. The text also names the element
// for assistive technology when it has no name of its own.
const SHOW_DELAY_MS = 400;

interface TooltipState {
  text: string;
  timer?: ReturnType<typeof setTimeout>;
  bubble?: HTMLElement;
  show: () => void;
  hide: () => void;
}

const states = new WeakMap<HTMLElement, TooltipState>();

function place(target: HTMLElement, bubble: HTMLElement): void {
  const box = target.getBoundingClientRect();
  const width = bubble.offsetWidth;
  const left = Math.min(Math.max(4, box.left + box.width / 2 - width / 2), window.innerWidth - width - 4);
  const above = box.top - bubble.offsetHeight - 6;
  bubble.style.left = `${left}px`;
  bubble.style.top = `${above >= 4 ? above : box.bottom + 6}px`;
}

function applyText(el: HTMLElement, text: string): void {
  if (!el.hasAttribute("aria-label") || el.dataset.tooltipLabel === "1") {
    el.setAttribute("aria-label", text);
    el.dataset.tooltipLabel = "1";
  }
}

export const tooltip: Directive<HTMLElement, string> = {
  mounted(el, binding) {
    const state: TooltipState = {
      text: binding.value ?? "",
      show() {
        clearTimeout(state.timer);
        state.timer = setTimeout(() => {
          if (!state.text) return;
          const bubble = state.bubble ?? document.createElement("div");
          bubble.className = "tol-tooltip";
          bubble.setAttribute("role", "tooltip");
          bubble.textContent = state.text;
          document.body.appendChild(bubble);
          state.bubble = bubble;
          place(el, bubble);
        }, SHOW_DELAY_MS);
      },
      hide() {
        clearTimeout(state.timer);
        state.bubble?.remove();
      },
    };
    states.set(el, state);
    applyText(el, state.text);
    for (const name of ["mouseenter", "focus"]) el.addEventListener(name, state.show);
    for (const name of ["mouseleave", "blur", "click"]) el.addEventListener(name, state.hide);
  },
  updated(el, binding) {
    const state = states.get(el);
    if (!state || binding.value === state.text) return;
    state.text = binding.value ?? "";
    applyText(el, state.text);
    if (state.bubble?.isConnected) {
      state.bubble.textContent = state.text;
      place(el, state.bubble);
    }
  },
  beforeUnmount(el) {
    states.get(el)?.hide();
    states.delete(el);
  },
};
