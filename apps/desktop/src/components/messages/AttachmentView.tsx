import { useMemo } from "react";
import type { ChatAttachment } from "../../lib/room/types";
import { safeAttachmentUrl } from "../../lib/conversation/attachments";
import { lazyView } from "../lazyView";
import { ExpandableMedia } from "./ExpandableMedia";

// The player is fetched with the first voice clip a room shows.
const VoicePlayer = lazyView(() => import("./VoicePlayer").then((m) => m.VoicePlayer));

function DownloadLink({ url, name }: { url: string; name: string }) {
  return (
    <a className="media-action" href={url} download={name} rel="noreferrer">
      下载
    </a>
  );
}

/**
 * Opens an HTML attachment in a new window, still inside a fully sandboxed frame: the file
 * never runs script, and nothing is fetched, so no referrer can be sent.
 */
export function openHtmlInWindow(url: string, name: string): void {
  const win = window.open("", "_blank");
  if (!win) return;
  win.opener = null;
  const doc = win.document;
  doc.title = name;
  doc.body.style.margin = "0";
  const frame = doc.createElement("iframe");
  frame.setAttribute("sandbox", "");
  frame.setAttribute("referrerpolicy", "no-referrer");
  frame.style.cssText = "border:0;display:block;width:100vw;height:100vh;background:#fff";
  frame.src = url;
  doc.body.append(frame);
}

/** An image, a voice clip or an HTML file carried inside a message. */
export function AttachmentView({ attachment }: { attachment: ChatAttachment }) {
  const name = typeof attachment.name === "string" && attachment.name !== "" ? attachment.name : "附件";
  const url = useMemo(() => safeAttachmentUrl(attachment), [attachment]);
  if (url === null) return <div className="attachment-broken">附件无法显示: {name}</div>;

  if (attachment.kind === "image") {
    return (
      <div className="attachment attachment-image">
        <ExpandableMedia title={name} inlineHeight={300} actions={<DownloadLink url={url} name={name} />}>
          <img src={url} alt={name} className="attachment-img" />
        </ExpandableMedia>
      </div>
    );
  }
  if (attachment.kind === "audio") {
    return (
      <div className="attachment attachment-audio">
        <VoicePlayer src={url} name={name} />
      </div>
    );
  }
  return (
    <div className="attachment attachment-html">
      <ExpandableMedia
        title={name}
        inlineHeight={360}
        actions={
          <>
            <button type="button" className="media-action" onClick={() => openHtmlInWindow(url, name)}>
              打开
            </button>
            <DownloadLink url={url} name={name} />
          </>
        }
      >
        <iframe className="attachment-frame" sandbox="" src={url} title={name} referrerPolicy="no-referrer" loading="lazy" />
      </ExpandableMedia>
    </div>
  );
}
