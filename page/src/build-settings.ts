// Settings fixed into the page when it is built (vite.config.ts; CMake passes its cache values).
declare const __MARLIX_SERVER_URL__: string;
declare const __MARLIX_ENABLED_BACKENDS__: string;

/** The default address of the maker's server. */
export const BUILD_SERVER_URL: string = __MARLIX_SERVER_URL__;
/** Comma-separated ids of the server backends this build offers. */
export const BUILD_ENABLED_BACKENDS: string = __MARLIX_ENABLED_BACKENDS__;
