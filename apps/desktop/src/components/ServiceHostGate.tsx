import { useEffect, useState, type ReactNode } from "react";
import { confirmServiceHosts, forgetServiceAddresses, hostsToConfirm } from "../lib/serviceAddresses";
import { useDialog } from "./dialogs/DialogProvider";

/**
 * Holds the client back while the page's address names services on another host: nothing signs
 * in or connects until the user has said whether to use that host. Declined, the page uses the
 * services on this machine.
 */
export function ServiceHostGate({ children }: { children: ReactNode }) {
  const { confirm } = useDialog();
  const [hosts, setHosts] = useState(hostsToConfirm);
  const waiting = hosts.length > 0;

  useEffect(() => {
    if (!waiting) return;
    let live = true;
    const named = hosts.join("、");
    void confirm({
      title: "连接到其他服务器？",
      message: `打开这个页面的链接要求把你的密码、会话和消息发往 ${named}。\n只有你信任这台服务器时才继续；否则将使用本机的服务。`,
      confirmLabel: `连接 ${named}`,
      cancelLabel: "使用本机服务",
      variant: "danger",
    }).then((accepted) => {
      if (!live) return;
      if (accepted) confirmServiceHosts(hosts);
      else forgetServiceAddresses();
      setHosts([]);
    });
    return () => {
      live = false;
    };
  }, [waiting, hosts, confirm]);

  return waiting ? null : children;
}
