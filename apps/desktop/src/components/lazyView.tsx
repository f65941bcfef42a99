import { Component, lazy, Suspense, type ComponentType, type ReactNode } from "react";

/** Shown while a part of the client that is fetched on first use is still loading. */
export function LoadingView() {
  return (
    <div className="gate-wait" role="status">
      加载中…
    </div>
  );
}

interface BoundaryProps {
  children: ReactNode;
}

interface BoundaryState {
  error: Error | null;
}

/**
 * Catches a part of the client that could not be fetched (an older build replaced on the server,
 * a dropped connection) and says so, instead of leaving a blank page. A failed fetch is not
 * retried by the loader, so the way out is a reload.
 */
export class ChunkErrorBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown): void {
    console.error("[client] part of the client failed to load", error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="gate-wait chunk-error" role="alert">
        <p>页面加载失败：{error.message}</p>
        <button type="button" onClick={() => window.location.reload()}>
          重新加载
        </button>
      </div>
    );
  }
}

/**
 * A component fetched on first render, with a loading state while it comes and a clear message
 * when it cannot be fetched. `load` picks the export out of its module.
 */
export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>, fallback: ReactNode = <LoadingView />): ComponentType<P> {
  const Lazy = lazy(async () => ({ default: await load() }));
  function LazyView(props: P) {
    return (
      <ChunkErrorBoundary>
        <Suspense fallback={fallback}>
          <Lazy {...props} />
        </Suspense>
      </ChunkErrorBoundary>
    );
  }
  return LazyView;
}
