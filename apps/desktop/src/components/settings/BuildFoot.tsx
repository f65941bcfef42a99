import { APP_VERSION, BUILD_TIME, GIT_COMMIT } from "../../lib/buildInfo";

/** The build this client came from. */
export function BuildFoot() {
  return (
    <footer className="settings-foot">
      Tessary v{APP_VERSION} <span className="muted">·</span> build {BUILD_TIME} <span className="muted">·</span>{" "}
      <span title="git commit">{GIT_COMMIT}</span>
    </footer>
  );
}
