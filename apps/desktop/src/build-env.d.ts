declare const __BUILD_TIME__: string;
declare const __APP_VERSION__: string;
declare const __GIT_COMMIT__: string;
