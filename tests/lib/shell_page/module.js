window.moduleRan = true;
export {};
