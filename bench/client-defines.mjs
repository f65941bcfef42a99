// The client's build-time values for the benchmark pages built from its sources: fixed stand-ins,
// since no page under measurement shows them or reaches the agent endpoint.
export const benchClientDefines = {
  __BUILD_TIME__: JSON.stringify("bench"),
  __APP_VERSION__: JSON.stringify("bench"),
  __GIT_COMMIT__: JSON.stringify("0".repeat(40)),
  __AGENT_AUTH_TOKEN__: JSON.stringify("bench"),
  __AGENT_RELAY_URL__: JSON.stringify("ws://127.0.0.1:9/agent/connect"),
};
