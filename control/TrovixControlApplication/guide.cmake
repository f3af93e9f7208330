# Writes the control application's help document, a short guide to its pages, as a one-page PDF.
# -DOUTPUT=<file> [-DSERVICE=<the service's name>]
if(NOT SERVICE)
  set(SERVICE "Trovix service")
endif()
set(lines
  "Trovix Control Panel - a short guide"
  ""
  "Control: shows whether the ${SERVICE} runs on this PC and starts or stops it."
  "  Change sets how the service starts and its priorities; Settings what other PCs may ask."
  "Browser: searches the servers, their boards, pipes and modules; the find box adds a server."
  "Disk I/O: who may log to and feed from disk, and the data folders with their shares."
  "Modules: the on-board modules installed for each ZAVL, with Add, Delete, Setting and Reload."
  "Mapping: ZAV Mapping gives local names to board and pipe names."
  "Diagnostics: Run starts ZAVmem, which shows the memory each board uses."
  ""
  "Help opens this document; Close ends the program (it asks first about unsaved Disk I/O changes).")
set(stream "BT /F1 11 Tf 50 780 Td 15 TL\n")
foreach(line IN LISTS lines)
  string(REPLACE "\\" "\\\\" line "${line}")
  string(REPLACE "(" "\\(" line "${line}")
  string(REPLACE ")" "\\)" line "${line}")
  string(APPEND stream "(${line}) '\n")
endforeach()
string(APPEND stream "ET\n")
string(LENGTH "${stream}" stream_length)
set(objects
  "<< /Type /Catalog /Pages 2 0 R >>"
  "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"
  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>"
  "<< /Length ${stream_length} >>\nstream\n${stream}endstream"
  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
set(pdf "%PDF-1.4\n")
set(offsets "")
set(number 0)
foreach(object IN LISTS objects)
  math(EXPR number "${number} + 1")
  string(LENGTH "${pdf}" offset)
  list(APPEND offsets ${offset})
  string(APPEND pdf "${number} 0 obj\n${object}\nendobj\n")
endforeach()
string(LENGTH "${pdf}" xref)
math(EXPR count "${number} + 1")
string(APPEND pdf "xref\n0 ${count}\n0000000000 65535 f \n")
foreach(offset IN LISTS offsets)
  string(LENGTH "${offset}" digits)
  math(EXPR pad "10 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  string(APPEND pdf "${zeros}${offset} 00000 n \n")
endforeach()
string(APPEND pdf "trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n")
file(WRITE "${OUTPUT}" "${pdf}")
