// Build values, checked once when the page loads: a bad value stops loading.
import * as env from '$env/static/public';

export interface PublicEnv {
  PUBLIC_PLATFORM: 'web' | 'native';
  PUBLIC_ARCHITECTURE: 'mac_x64' | 'mac_arm64' | 'linux_x64';
  PUBLIC_TESTING: boolean;
}

const allowed = {
  PUBLIC_PLATFORM: ['web', 'native'],
  PUBLIC_ARCHITECTURE: ['mac_x64', 'mac_arm64', 'linux_x64'],
  PUBLIC_TESTING: ['true', 'false']
} as const;

export function parsePublicEnv(raw: Record<string, string | undefined>): PublicEnv {
  const pick = <K extends keyof typeof allowed>(key: K, fallback?: string): string => {
    const value = raw[key] ?? fallback;
    if (value === undefined || !(allowed[key] as readonly string[]).includes(value)) {
      throw new Error(`Invalid build value ${key}: ${String(value)}`);
    }
    return value;
  };
  return {
    PUBLIC_PLATFORM: pick('PUBLIC_PLATFORM') as PublicEnv['PUBLIC_PLATFORM'],
    PUBLIC_ARCHITECTURE: pick('PUBLIC_ARCHITECTURE') as PublicEnv['PUBLIC_ARCHITECTURE'],
    PUBLIC_TESTING: pick('PUBLIC_TESTING', 'false') === 'true'
  };
}

function load(): PublicEnv {
  try {
    return parsePublicEnv(env as Record<string, string | undefined>);
  } catch (e) {
    console.error('Failed to parse public env', e);
    throw e;
  }
}

export const publicEnv: PublicEnv = load();
