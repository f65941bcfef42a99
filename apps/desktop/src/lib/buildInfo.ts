export const BUILD_TIME: string = __BUILD_TIME__;
export const APP_VERSION: string = __APP_VERSION__;
export const GIT_COMMIT: string = __GIT_COMMIT__;
