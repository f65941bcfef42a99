// The shared table of what may come before a frame's JSON object; the relay's and the agent
// host's tests read the same file.
import table from "../../../../../../packages/protocol/vectors/frame-start.json";

export interface FrameStartCase {
  name: string;
  prefix: string;
  object: boolean;
}

export const FRAME_START_CASES: FrameStartCase[] = table.cases;
