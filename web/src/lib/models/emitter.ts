// The in-page event bus between the shortcut handler, screens and features.

export interface EmitterEvents {
  ctrlCmd_s: void;
  ctrlCmd_w: void;
  ctrlCmd_b: void;
  ctrlCmd_l: void;
  ctrlCmd_n: void;
  ctrlCmd_k: void;
  backspace: void;
  ctrlCmd_shift_rightBracket: void;
  ctrlCmd_shift_leftBracket: void;
  ctrlCmd_shift_enter: void;
  ctrlCmd_enter: void;
  shift_enter: void;
  ctrlCmd_shift_m: void;
  navigatePrevious: void;
  navigateNext: void;
  addQueryTab: string | undefined;
  refreshActiveDb: void;
  loginSuccess: void;
  etlRunFinished: void;
}

type Handler<T> = (payload: T) => void;

export function createEmitter<Events extends object>() {
  const handlers = new Map<keyof Events, Set<Handler<never>>>();
  return {
    on<K extends keyof Events>(event: K, handler: Handler<Events[K]>): () => void {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler as Handler<never>);
      return () => set.delete(handler as Handler<never>);
    },
    emit<K extends keyof Events>(event: K, ...payload: Events[K] extends void ? [] : [Events[K]]) {
      for (const h of [...(handlers.get(event) ?? [])]) (h as Handler<unknown>)(payload[0]);
    }
  };
}

export const emitter = createEmitter<EmitterEvents>();
