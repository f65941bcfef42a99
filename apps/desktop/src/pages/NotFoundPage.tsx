import { Link } from "react-router";

export function NotFoundPage() {
  return (
    <div className="empty-state">
      <h2>页面不存在</h2>
      <p>
        这个地址没有对应的页面。<Link to="/">返回首页</Link>
      </p>
    </div>
  );
}
