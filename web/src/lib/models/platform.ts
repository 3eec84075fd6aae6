// The single command client and the persisted-store constructor, chosen once
// from the build value PUBLIC_PLATFORM. This build knows only "native".
import { publicEnv } from '$lib/env';
import { NativeCommands, type Commands } from './commands';
import { filesystemWritable, type PersistedWritableFactory } from './persisted-store';

function choose(): { commands: Commands; persistedWritable: PersistedWritableFactory } {
  if (publicEnv.PUBLIC_PLATFORM !== 'native') {
    throw new Error(`Platform ${publicEnv.PUBLIC_PLATFORM} is not supported by this build`);
  }
  return { commands: new NativeCommands(), persistedWritable: filesystemWritable };
}

export const { commands, persistedWritable } = choose();
