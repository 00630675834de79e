import { createApp } from "vue";
import { createPinia } from "pinia";
import App from "./App.vue";
import { tooltip } from "./directives/tooltip";
import "@fontsource-variable/inter/index.css";
import "./styles/tokens.css";
import "./styles/base.css";

createApp(App).use(createPinia()).directive("tooltip", tooltip).mount("#app");
