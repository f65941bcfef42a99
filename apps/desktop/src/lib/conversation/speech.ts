// The platform's speech recogniser, where there is one (Chromium and WebKit name it differently).

export interface SpeechResultList {
  length: number;
  [index: number]: { 0?: { transcript: string } } | undefined;
}

export interface Recognizer {
  lang: string;
  interimResults: boolean;
  continuous: boolean;
  onresult: ((e: { results: SpeechResultList }) => void) | null;
  onend: (() => void) | null;
  onerror: (() => void) | null;
  start(): void;
}

type RecognizerCtor = new () => Recognizer;

export function speechRecognizer(): RecognizerCtor | null {
  const w = window as unknown as { SpeechRecognition?: RecognizerCtor; webkitSpeechRecognition?: RecognizerCtor };
  return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
}

/** The draft after a result: the first alternative of every result so far, joined. */
export function transcriptOf(results: SpeechResultList): string {
  let text = "";
  for (let i = 0; i < results.length; i++) text += results[i]?.[0]?.transcript ?? "";
  return text;
}
