;; The allocator reads a file through the host, and the host hands the result back through the
;; allocator: every allocation calls into the host again, without end.
(module
  (import "env" "host_file_read" (func $read (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "a.txt")
  (func (export "ext_allocate") (param i32) (result i32)
    (drop (call $read (i32.const 0) (i32.const 5) (i32.const 8) (i32.const 12)))
    (i32.const 256))
  (func (export "ext_deallocate") (param i32 i32))
  (func (export "ext_execute") (param i32 i32) (result i64) (i64.const 0x0000010000000002)))
