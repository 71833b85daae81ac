import { Injectable } from '@angular/core';

import { FileHashes, HashOptions, hashFile, hashLeadingBytes } from './content-hash';

/** The content hashes of files to upload (SHA-256, read in slices). */
@Injectable({ providedIn: 'root' })
export class FileHasher {
  hash(file: Blob, options: HashOptions = {}): Promise<FileHashes> {
    return hashFile(file, options);
  }

  leading(file: Blob, bytes: number, signal?: AbortSignal): Promise<string> {
    return hashLeadingBytes(file, bytes, signal);
  }
}
