declare module "*.vue" {
  import type { DefineComponent } from "vue";
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

// "Vite 5.4.21": set by the build (vite.config.ts).
declare const __FRONTEND_BUILD_TOOL__: string;
