import { useContext, useEffect, useRef, useState, type MouseEvent, type TouchEvent } from "react";
import { formatVoiceTime, progressRatio, seekPosition } from "../../lib/conversation/voice";
import { KeepRowMounted } from "./keepRow";

export interface VoicePlayerProps {
  src: string;
  name: string;
}

function finiteOrZero(v: number): number {
  return Number.isFinite(v) && v > 0 ? v : 0;
}

/** Plays one audio clip: play/pause, time, a seekable bar and mute. */
export function VoicePlayer({ src, name }: VoicePlayerProps) {
  const audio = useRef<HTMLAudioElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [muted, setMuted] = useState(false);
  const [dragging, setDragging] = useState(false);
  const keepRow = useContext(KeepRowMounted);

  // A clip keeps playing while new messages scroll its row out of view.
  useEffect(() => {
    if (!playing) return;
    keepRow(true);
    return () => keepRow(false);
  }, [playing, keepRow]);

  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (playing) {
      a.pause();
      setPlaying(false);
      return;
    }
    // A refused start (autoplay rules, undecodable clip) leaves the player paused.
    a.play().then(
      () => setPlaying(true),
      () => setPlaying(false),
    );
  };

  const seekTo = (clientX: number) => {
    const a = audio.current;
    const rect = bar.current?.getBoundingClientRect();
    if (!a || !rect) return;
    const at = seekPosition(clientX, rect.left, rect.width, duration);
    if (at === null) return;
    a.currentTime = at;
    setPosition(at);
  };

  const press = (clientX: number) => {
    if (duration <= 0) return;
    setDragging(true);
    seekTo(clientX);
  };
  const move = (clientX: number) => {
    if (dragging) seekTo(clientX);
  };
  const release = () => setDragging(false);

  const ratio = progressRatio(position, duration);
  return (
    <div className="voice-player">
      <audio
        ref={audio}
        src={src}
        preload="metadata"
        muted={muted}
        onTimeUpdate={(e) => {
          if (!dragging) setPosition(e.currentTarget.currentTime);
        }}
        onLoadedMetadata={(e) => setDuration(finiteOrZero(e.currentTarget.duration))}
        onDurationChange={(e) => setDuration(finiteOrZero(e.currentTarget.duration))}
        onPause={() => setPlaying(false)}
        onEnded={() => {
          setPlaying(false);
          setPosition(0);
        }}
      />
      <div className="voice-row">
        <button type="button" className="voice-play" aria-label={playing ? "暂停" : "播放"} onClick={toggle}>
          {playing ? "❚❚" : "▶"}
        </button>
        <span className="voice-time">
          {formatVoiceTime(position)} / {formatVoiceTime(duration)}
        </span>
        <div
          ref={bar}
          className="voice-bar"
          onMouseDown={(e: MouseEvent) => press(e.clientX)}
          onMouseMove={(e: MouseEvent) => move(e.clientX)}
          onMouseUp={release}
          onMouseLeave={release}
          onTouchStart={(e: TouchEvent) => e.touches[0] && press(e.touches[0].clientX)}
          onTouchMove={(e: TouchEvent) => e.touches[0] && move(e.touches[0].clientX)}
          onTouchEnd={release}
        >
          <div className="voice-fill" style={{ width: `${ratio * 100}%` }} />
          <div className="voice-thumb" style={{ left: `${ratio * 100}%` }} />
        </div>
        <button
          type="button"
          className="voice-mute"
          aria-label={muted ? "取消静音" : "静音"}
          title={muted ? "取消静音" : "静音"}
          onClick={() => setMuted((m) => !m)}
        >
          {muted ? "🔇" : "🔊"}
        </button>
      </div>
      <div className="voice-name" title={name}>
        {name}
      </div>
    </div>
  );
}
