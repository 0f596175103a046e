import { createApp } from "vue";
import "./shell/tokens.css";
import App from "./shell/App.vue";

createApp(App).mount("#app");
