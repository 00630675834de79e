// The product's pages the settings open in the default browser.
export const PRODUCT_SITE_URL = "https://tolvaren.app";
export const PRODUCT_DOWNLOAD_URL = "https://tolvaren.app/download";
