// Drives the handlers of a project generated from rust-empty through the stand-in library.
// Compiled into a harness crate that includes the generated src/lib.rs.

use quorix_rs::{run, Entry, Event, Request, Response};

#[test]
fn every_handler_passes_unchanged() {
    super::request_recv();
    super::backend_request();
    super::backend_response();
    super::deliver();
    for entry in [
        Entry::RequestRecv,
        Entry::BackendRequest,
        Entry::BackendResponse,
        Entry::ResponseDeliver,
    ] {
        let event = Event::new(
            Some(Request::new("GET", "/synth")),
            Some(Response::new(None)),
        );
        match run(entry, event) {
            Some(Ok(None)) => {}
            other => panic!("{:?}: expected Ok(None), got {:?}", entry, other),
        }
    }
}
